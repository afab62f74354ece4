"""What progress=True shows: one bar for a whole call, with the running phase, once it has run a while."""
import sys
import time


class ProgressDisplay:
    """A progress callback (phase, fraction of the call) that draws one tqdm
    bar when tqdm is installed and rewrites one line on standard error
    otherwise.

    Nothing is drawn for work shorter than `delay` seconds, so quick sums stay
    quiet. `begin` and `end` bracket one call (a sum, the building of a plan,
    a plan's solve); reports outside them are ignored. Within a call the bar
    never moves back, and the phase is shown beside it.
    """

    def __init__(self, delay=0.5, stream=None):
        self.delay = delay
        self.stream = sys.stderr if stream is None else stream
        self.started = None
        self.percent = 0
        self.span = (0.0, 1.0)
        self.bar = None
        self.line_drawn = False

    def begin(self):
        self.started = time.perf_counter()
        self.percent = 0
        self.span = (0.0, 1.0)

    def part(self, start, stop):
        """Shows the reports that follow, fractions of a piece of the call, as
        the stretch from `start` to `stop` of its bar."""
        self.span = (start, stop)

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
        start, stop = self.span
        fraction = start + (stop - start) * fraction
        # Below 100 % until the call's last report says 1.
        percent = 100 if fraction >= 1 else min(99, int(100 * fraction))
        self.percent = max(self.percent, percent)
        tqdm = _tqdm_or_none()
        if tqdm is None:
            self.stream.write(f"\rpyzorlo {phase:<12} {self.percent:3d}%")
            self.stream.flush()
            self.line_drawn = True
            return
        if self.bar is None:
            self.bar = tqdm(total=100, unit="%", file=self.stream, leave=False)
        self.bar.set_description_str(f"pyzorlo {phase}", refresh=False)
        self.bar.n = self.percent
        self.bar.refresh()


def _tqdm_or_none():
    try:
        from tqdm import tqdm
    except ImportError:
        return None
    return tqdm
