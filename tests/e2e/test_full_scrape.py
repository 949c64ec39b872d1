"""One full scrape of the simulator's default cluster, compared byte for byte
with the golden expositions (text, and the two protobuf text forms).
Regenerate on purpose only: QE_UPDATE_GOLDEN=1 ctest -R e2e_test_full_scrape"""

import gzip
import os
import unittest

import harness

GOLDEN_DIR = os.environ.get("QE_GOLDEN_DIR", "golden")
GOLDEN = os.path.join(GOLDEN_DIR, "default_cluster.prom")
PROTO = "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding="

EXPECTED_FAMILIES = {
    "quarvel_exporter_up", "quarvel_exporter_cluster_state", "quarvel_exporter_cluster_condition",
    "quarvel_exporter_alive_broker", "quarvel_exporter_cluster_alive_client",
    "quarvel_exporter_alive_up", "quarvel_exporter_broker_monitor",
    "quarvel_exporter_broker_lookup", "quarvel_exporter_register_count",
    "quarvel_exporter_alive_client", "quarvel_exporter_link_speed",
    "quarvel_exporter_send_link_count", "quarvel_exporter_local_link_count",
    "quarvel_exporter_route_link_count", "quarvel_exporter_link_total_count",
    "quarvel_exporter_topic_msg_num", "quarvel_exporter_queue_msg_num",
    "quarvel_exporter_queue_total_count", "quarvel_exporter_down_flow_bytes",
    "quarvel_exporter_up_flow_bytes", "quarvel_exporter_license_warning",
    "quarvel_exporter_license_expiry_timestamp_seconds", "quarvel_exporter_license_type_info",
} | {"quarvel_exporter_" + name for name in (
    "log_file_size log_file_num tcp_accept_queue request_service_num thread_pool_num "
    "tcp_rcv_buf_size tcp_send_buf_size inactive_conn_timeout append_message_mutex "
    "response_conn_pool response_service_num inactive_conn_clean_timeout "
    "register_heartbeat_time conn_timeout commitlog_total_size commitlog_disk_util "
    "commitlog_alarm_action consumequeue_total_size consumequeue_disk_util "
    "consumequeue_alarm_action consume_offset_size consume_offset_alarm_action file_status "
    "thread_poll_num msg_max_size").split()}


class FullScrape(harness.TestCase):
    def test_default_cluster_matches_the_golden_exposition(self):
        sim = self.start_sim("--static")
        exporter = self.exporter_for(sim, level="error")
        text = exporter.metrics()
        families = [line.split()[2] for line in text.splitlines() if line.startswith("# TYPE ")]
        self.assertEqual(set(families), EXPECTED_FAMILIES)
        self.assertEqual(families, sorted(families))
        if os.environ.get("QE_UPDATE_GOLDEN"):
            with open(GOLDEN, "w") as f:
                f.write(text)
        with open(GOLDEN) as f:
            self.assertEqual(text, f.read())
        # Nothing failed on the way.
        self.assertEqual(exporter.messages("error"), [])

    def test_protobuf_text_forms_match_their_golden_files(self):
        sim = self.start_sim("--static")
        exporter = self.exporter_for(sim, level="error")
        for encoding, name in (("text", "default_cluster.prototext"),
                               ("compact-text", "default_cluster.compact.prototext")):
            with self.subTest(encoding=encoding):
                status, headers, body = exporter.request("/metrics",
                                                         headers={"Accept": PROTO + encoding})
                self.assertEqual(status, 200)
                self.assertEqual(headers["content-type"], PROTO + encoding)
                golden = os.path.join(GOLDEN_DIR, name)
                if os.environ.get("QE_UPDATE_GOLDEN"):
                    with open(golden, "wb") as f:
                        f.write(body)
                with open(golden, "rb") as f:
                    self.assertEqual(body, f.read())
        self.assertEqual(exporter.messages("error"), [])

    def test_gzip_and_protobuf_carry_the_same_scrape(self):
        sim = self.start_sim("--static")
        exporter = self.exporter_for(sim, level="error")
        status, headers, body = exporter.request("/metrics", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers.get("content-encoding")), (200, "gzip"))
        with open(GOLDEN, "rb") as f:
            self.assertEqual(gzip.decompress(body), f.read())
        accept = ("application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
                  "encoding=delimited")
        status, headers, body = exporter.request("/metrics", headers={"Accept": accept})
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"],
                         "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily;"
                         " encoding=delimited")
        self.assertIn(b"quarvel_exporter_license_type_info", body)

    def test_large_gzip_reply_of_several_members_is_the_plain_reply(self):
        # Over 2 MiB of text: compressed in pieces, one gzip member each.
        sim = self.start_sim("--static", "--links", "20000")
        exporter = self.exporter_for(sim, level="error")
        plain = exporter.metrics().encode()
        self.assertGreater(len(plain), 2 << 20)
        status, headers, body = exporter.request("/metrics", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, headers.get("content-encoding")), (200, "gzip"))
        self.assertGreater(body.count(b"\x1f\x8b\x08"), 1)
        self.assertEqual(gzip.decompress(body), plain)


if __name__ == "__main__":
    unittest.main()
