"""The parent side of solve_worker.py: a child process that runs solves, so
that a crash, a fatal exit or a hang of the module fails one case instead of
ending the test run."""
import os
import pickle
import resource
import select
import struct
import subprocess
import sys
import tempfile
import time

WORKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "solve_worker.py")


class WorkerDied(Exception):
    """The child ended or hung while it ran a request."""


def _limit_address_space(limit_bytes):
    def apply():
        resource.setrlimit(resource.RLIMIT_AS, (limit_bytes, limit_bytes))
    return apply


class Worker:
    """One child process serving requests in order; restarted after it dies.

    The child's address space is capped so that a solve that tries to take
    far more memory than it needs fails with MemoryError inside the child
    instead of pressing the whole machine.
    """

    def __init__(self, address_space_limit=6 << 30):
        self.limit = address_space_limit
        self.process = None
        self.starts = 0

    def _start(self):
        # A file, not a pipe: a chatty child must never block on a full pipe.
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen(
            [sys.executable, WORKER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
            stderr=self.stderr, preexec_fn=_limit_address_space(self.limit))
        self.starts += 1

    def _read(self, count, deadline):
        fd = self.process.stdout.fileno()
        data = b""
        while len(data) < count:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError
            ready, _, _ = select.select([fd], [], [], remaining)
            if not ready:
                continue
            chunk = os.read(fd, count - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def _dead(self, reason):
        process, self.process = self.process, None
        if process.poll() is None:
            process.kill()
        process.wait()
        self.stderr.seek(0)
        stderr = self.stderr.read().decode(errors="replace")
        self.stderr.close()
        return WorkerDied("%s (exit status %s); stderr: %s" % (reason, process.returncode,
                                                              stderr.strip()[-2000:]))

    def run(self, request, timeout=60.0):
        """The outcome dict of solve_worker.run; WorkerDied if the child died."""
        if self.process is None:
            self._start()
        payload = pickle.dumps(request)
        try:
            self.process.stdin.write(struct.pack("<Q", len(payload)) + payload)
            self.process.stdin.flush()
            deadline = time.monotonic() + timeout
            size = struct.unpack("<Q", self._read(8, deadline))[0]
            return pickle.loads(self._read(size, deadline))
        except TimeoutError:
            raise self._dead("no answer within %.0f s" % timeout) from None
        except (EOFError, BrokenPipeError):
            raise self._dead("the worker died") from None

    def close(self):
        if self.process is not None:
            self.process.stdin.close()
            self.process.wait()
            self.process = None
            self.stderr.close()
