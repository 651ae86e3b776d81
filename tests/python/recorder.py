"""The event recorder of the module tests: a callable that records every
event tuple and the thread it came on, from any thread, and can react to
each event (on that thread) after recording it."""

import threading


class Recorder:
    def __init__(self, react=None):
        self.events = []
        self.threads = []
        self.cond = threading.Condition()
        self.react = react

    def __call__(self, *event):
        with self.cond:
            self.events.append(event)
            self.threads.append(threading.get_ident())
            self.cond.notify_all()
        if self.react is not None:
            self.react(event)

    def wait_for(self, count, timeout=10.0):
        """Waits until `count` events arrived; False after the timeout."""
        with self.cond:
            return self.cond.wait_for(lambda: len(self.events) >= count,
                                      timeout)
