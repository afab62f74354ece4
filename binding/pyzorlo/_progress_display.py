"""What progress=True shows: a solve's phase and how far it is, once it has run a while."""
import sys
import time


class ProgressDisplay:
    """A progress callback (phase, fraction) that draws a tqdm bar when tqdm is
    installed and rewrites one line on standard error otherwise.

    Nothing is drawn for work shorter than `delay` seconds, so quick sums stay
    quiet. `begin` and `end` bracket one piece of work; reports outside them
    are ignored.
    """

    def __init__(self, delay=0.5, stream=None):
        self.delay = delay
        self.stream = sys.stderr if stream is None else stream
        self.started = None
        self.phase = None
        self.bar = None
        self.line_drawn = False

    def begin(self):
        self.started = time.perf_counter()
        self.phase = None

    def end(self):
        if self.bar is not None:
            self.bar.close()
            self.bar = None
        if self.line_drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.line_drawn = False
        self.started = None

    def __enter__(self):
        self.begin()
        return self

    def __exit__(self, *exc_info):
        self.end()

    def __call__(self, phase, fraction):
        if self.started is None or time.perf_counter() - self.started < self.delay:
            return
        percent = int(round(100 * fraction))
        tqdm = _tqdm_or_none()
        if tqdm is None:
            self.stream.write(f"\rpyzorlo {phase:<12} {percent:3d}%")
            self.stream.flush()
            self.line_drawn = True
            return
        if self.bar is None:
            self.bar = tqdm(total=100, unit="%", file=self.stream, leave=False)
        if phase != self.phase:
            self.bar.reset(total=100)
            self.bar.set_description_str(f"pyzorlo {phase}", refresh=False)
        self.bar.n = percent
        self.bar.refresh()
        self.phase = phase


def _tqdm_or_none():
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm
