-- wrk script: the request the exporter makes for /link/lookup.
wrk.method = "POST"
wrk.body = '{"queueName":[]}'
