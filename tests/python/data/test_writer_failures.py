import subprocess
import sys
import textwrap


def test_a_failed_file_write_stops_the_writer_and_leaves_no_dataset(tmp_path):
    # The process may write at most 64 KiB per file; the second batch crosses the limit.
    script = textwrap.dedent(f"""
        import os, resource, signal
        import numpy as np
        import kavo
        from kavo import data
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        layout = data.DatasetLayout({{"x": data.TensorLayout([1024], kavo.DataType.fp32)}})
        writer = data.DatasetWriter({str(tmp_path / "d")!r}, layout)
        writer.write_indexed_examples({{"x": np.zeros((8, 1024), np.float32)}})
        try:
            writer.write_indexed_examples({{"x": np.zeros((16, 1024), np.float32)}})
        except RuntimeError as error:
            print("WRITE", error)
        print("LEFT", sorted(name for name in os.listdir({str(tmp_path)!r}) if name != "d"))
        try:
            writer.write_indexed_examples({{"x": np.zeros((1, 1024), np.float32)}})
        except RuntimeError as error:
            print("AGAIN", error)
        try:
            writer.close()
        except RuntimeError as error:
            print("CLOSE", error)
        print("COUNT", writer.get_num_examples())
        try:
            data.FileDataset.open({str(tmp_path / "d")!r})
        except RuntimeError as error:
            print("OPEN", error)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    lines = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert "could not write to" in lines["WRITE"] and "File too large" in lines["WRITE"]
    # The files written before the failure are removed at once, not when the writer goes away.
    assert lines["LEFT"] == "[]"
    assert lines["AGAIN"].startswith("DatasetWriter failed earlier and writes no more data")
    assert "(no manifest was written)" in lines["CLOSE"]
    assert lines["COUNT"] == "8"
    assert "has no manifest.json" in lines["OPEN"]
