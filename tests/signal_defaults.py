"""Children of tests that send signals start with every signal at its default action.

A test run started with `nohup` or as a background job of a shell has SIGHUP, SIGINT or SIGQUIT
ignored, and a child inherits ignored signals through exec: a Python host would then never
raise KeyboardInterrupt, a closed terminal would not end it.
"""

import signal


def default_dispositions():
    """For `preexec_fn` (or a forked child before exec): every ignored signal back to default."""
    for number in signal.valid_signals():
        if number in (signal.SIGKILL, signal.SIGSTOP):
            continue
        try:
            if signal.getsignal(number) == signal.SIG_IGN:
                signal.signal(number, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # a signal this system does not let a process handle
