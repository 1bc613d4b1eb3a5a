"""Statistics lines go through sys.stdout and sys.stderr, so that redirections and notebooks see them."""

import contextlib
import io
import re

from kavo.training import TrainingRuns
from training_helpers import Classifier, recipe, trainer

LINE = r"\[{name}\] (train|validate)  epoch \d+/\d+  .*loss [0-9.]+"


def test_a_fit_writes_its_lines_to_the_python_streams(capfd):
    out, err = io.StringIO(), io.StringIO()
    fitter = trainer(Classifier("redirected"), recipe(), stats_interval_s=3600.0, stats_stderr_also=True)
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        fitter.fit(2)
    lines = out.getvalue().splitlines()
    # Colour "auto": a StringIO is no terminal. The final epoch's train and validate lines only.
    assert len(lines) == 2 and all(re.fullmatch(LINE.format(name="redirected"), line) for line in lines)
    assert err.getvalue() == out.getvalue()
    assert capfd.readouterr() == ("", "")


def test_training_runs_write_their_lines_to_sys_stdout(capfd):
    out = io.StringIO()
    runs = TrainingRuns([("first", trainer(Classifier("one"), recipe(), stats_interval_s=3600.0)),
                         ("second", trainer(Classifier("two"), recipe(), stats_interval_s=3600.0))])
    with contextlib.redirect_stdout(out):
        runs.fit(1)
    lines = out.getvalue().splitlines()
    # The runs' summary lines are rate-limited: some may be dropped, none reaches the descriptor.
    assert lines and all(re.fullmatch(r"\[(first|second)\] " + LINE.format(name="(one|two)"), line) for line in lines)
    assert capfd.readouterr().out == ""


class Refusing(io.StringIO):
    def write(self, text):
        raise OSError("closed pipe")


def test_a_stream_that_refuses_the_text_leaves_it_on_the_descriptor(capfd):
    fitter = trainer(Classifier("fallback"), recipe(), stats_interval_s=3600.0, stats_color="never")
    with contextlib.redirect_stdout(Refusing()):
        fitter.fit(1)
    lines = capfd.readouterr().out.splitlines()
    assert [line.split("  ")[0] for line in lines] == ["[fallback] train", "[fallback] validate"]
