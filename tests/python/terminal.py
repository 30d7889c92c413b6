"""Running the telo program with its standard error on a terminal, as a
user sees its progress bar."""

import os
import pty
import subprocess


def run_on_terminal(args, timeout=120):
    """Runs args with standard error on a pseudo-terminal and standard output
    on a pipe; gives the finished process and all it wrote on the terminal
    (bytes)."""
    master, slave = pty.openpty()
    try:
        run = subprocess.run(args, stdout=subprocess.PIPE, stderr=slave, text=True,
                             timeout=timeout)
    finally:
        os.close(slave)
    terminal = b""
    while True:
        try:
            chunk = os.read(master, 4096)
        except OSError:  # the terminal is closed once everything is read
            break
        if not chunk:
            break
        terminal += chunk
    os.close(master)
    return run, terminal
