-- wrk script: like post.lua, but every request on a fresh TLS connection, as
-- the exporter makes its calls.
wrk.method = "POST"
wrk.body = '{"queueName":[]}'
wrk.headers["Connection"] = "close"
