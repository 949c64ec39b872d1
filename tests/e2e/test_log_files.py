"""The log files while someone else handles their directory: removed while the
exporter runs, or unwritable across a switch to a new file. With -log.stderr
standard error holds every line the exporter logged, so the files can be
counted against it."""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import time
import unittest

import harness

LIMIT = 104857600


def log_lines(text):
    return [line for line in text.splitlines() if line.startswith('time="')]


def file_lines(folder):
    """Log lines of every regular file in `folder` (the link left out)."""
    lines = []
    for name in sorted(os.listdir(folder)):
        path = os.path.join(folder, name)
        if os.path.isfile(path) and not os.path.islink(path):
            with open(path, "rb") as f:
                lines += log_lines(f.read().replace(b"\0", b"").decode())
    return lines


def zone_with_midnight_in(seconds):
    """A TZ whose local midnight comes `seconds` from now."""
    ahead = int(86400 - seconds - time.time() % 86400) % 86400
    return f"QEX-{ahead // 3600:02d}:{ahead // 60 % 60:02d}:{ahead % 60:02d}"


class LogFiles(harness.TestCase):
    def start(self, env=None):
        self.sim = self.start_sim()
        exporter = self.exporter_for(self.sim, "-log.stderr", env=env)
        self.folder = os.path.join(exporter.varlog, "velko")
        self.link = os.path.join(self.folder, "quarvel_exporter.log")
        return exporter

    def stop(self, exporter):
        exporter.signal(signal.SIGTERM)
        _, err = exporter.finish()
        self.assertEqual(exporter.proc.returncode, 0, err)
        return err

    def test_directory_removed_while_running(self):
        exporter = self.start()
        exporter.metrics()
        # What was written so far stays countable under another name.
        kept = os.path.join(self.workdir, "kept")
        os.makedirs(kept)
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if not os.path.islink(path):
                os.link(path, os.path.join(kept, name))
        shutil.rmtree(self.folder)

        exporter.metrics()
        current = os.path.join(self.folder, os.readlink(self.link))
        self.assertTrue(os.path.isfile(current))
        # The file made anew is measured: once full, the next line moves on.
        os.truncate(current, LIMIT)
        exporter.metrics()
        self.assertEqual(os.readlink(self.link), os.path.basename(current) + ".1")
        self.assertEqual(os.path.getsize(current), LIMIT)

        err = self.stop(exporter)
        self.assertEqual(sorted(file_lines(kept) + file_lines(self.folder)),
                         sorted(log_lines(err)))

    @unittest.skipUnless(os.geteuid() == 0, "entering the exporter's mount namespace needs root")
    def test_directory_unwritable_across_the_day_switch(self):
        self.zone = zone_with_midnight_in(6)
        exporter = self.start(env={"TZ": self.zone})
        old_day = os.readlink(self.link)
        exporter.metrics()
        # Read-only for new files from the exporter's side; the open file
        # is not touched.
        pid = harness.children_of(exporter.proc.pid)[-1]
        enter = ["nsenter", "-t", str(pid), "-m"]
        subprocess.run(enter + ["sh", "-c", "mount --bind /var/log/velko /var/log/velko && "
                                "mount -o remount,bind,ro /var/log/velko"], check=True)
        deadline = time.monotonic() + 30
        while self.day_now() == old_day:
            self.assertLess(time.monotonic(), deadline)
            exporter.metrics()
            time.sleep(0.2)
        for _ in range(3):
            exporter.metrics()
        self.assertEqual(os.readlink(self.link), old_day)
        subprocess.run(enter + ["umount", "/var/log/velko"], check=True)
        exporter.metrics()
        self.assertNotEqual(os.readlink(self.link), old_day)

        err = self.stop(exporter)
        self.assertEqual(sorted(file_lines(self.folder)), sorted(log_lines(err)))
        notes = [line for line in err.splitlines() if line.startswith("failed to switch")]
        self.assertEqual(len(notes), 1, notes)
        self.assertIn("read-only file system", notes[0])

    @unittest.skipUnless(os.geteuid() == 0, "entering the exporter's mount namespace needs root")
    def test_full_file_system_loses_no_line(self):
        self.sim = self.start_sim("--static")
        exporter = self.exporter_for(self.sim)
        self.folder = os.path.join(exporter.varlog, "velko")
        # The lines one scrape logs, counted while the disk has room.
        counts = []
        for _ in range(3):
            before = len(file_lines(self.folder))
            exporter.metrics()
            counts.append(len(file_lines(self.folder)) - before)
        self.assertEqual(len(set(counts)), 1, counts)
        per_scrape = counts[0]

        # From the exporter's side the folder becomes a small file system,
        # filled up by the scrapes below, which run side by side.
        pid = harness.children_of(exporter.proc.pid)[-1]
        enter = ["nsenter", "-t", str(pid), "-m"]
        subprocess.run(enter + ["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs",
                                "/var/log/velko"], check=True)
        scrapes = 40
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            statuses = list(pool.map(lambda _: exporter.request("/metrics")[0], range(scrapes)))
        self.assertEqual(statuses, [200] * scrapes)
        listing = subprocess.run(enter + ["sh", "-c", "cat /var/log/velko/*.log.*[0-9]"],
                                 capture_output=True, check=True)
        # Whole lines only: the write that filled the disk left a cut one at
        # the end, and that line went to standard error in full.
        text = listing.stdout.decode()
        in_file = log_lines(text[:text.rfind("\n") + 1])
        _, used = subprocess.run(enter + ["df", "--output=pcent", "/var/log/velko"],
                                 capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(used, "100%")

        err = self.stop(exporter)
        # Less the lines of the shutdown itself.
        reported = [line for line in log_lines(err) if 'msg="Exporter ' not in line]
        self.assertTrue(reported)
        self.assertEqual([line for line in err.splitlines() if "dropped" in line], [])
        self.assertEqual(len(in_file) + len(reported), scrapes * per_scrape,
                         (len(in_file), len(reported)))

    def day_now(self):
        """The name of the day's file now, in the exporter's zone."""
        environment = dict(os.environ, TZ=self.zone)
        today = subprocess.run(["date", "+%Y%m%d"], env=environment, capture_output=True,
                               text=True, check=True).stdout.strip()
        return f"quarvel_exporter.log.{today}00"


if __name__ == "__main__":
    unittest.main()
