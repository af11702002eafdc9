"""The command line, the usage text and the start-up errors of the broker program."""

import json
import re

import pytest

USAGE = """
Usage: zubrik [options]

Broker Options:
    -w,  --worker <number>            Worker num to process message, perfer (client num)/10. (default 1024)
    -p,  --port <port>                Use port for clients (default: 1883)
         --host <host>                Network host to listen on. (default "0.0.0.0")
    -ws, --wsport <port>              Use port for websocket monitoring
    -wsp,--wspath <path>              Use path for websocket monitoring
    -c,  --config <file>              Configuration file

Logging Options:
    -d, --debug <bool>                Enable debugging output (default false)
    -D                                Debug and trace

Cluster Options:
    -r,  --router  <rurl>             Router who maintenance cluster info
    -cp, --clusterport <cluster-port> Cluster listen port for others

Common Options:
    -h, --help                        Show this message
"""

FATAL_LINE = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d configure broker config error: (.*)$")
DEV_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d{4})"
EXIT_TIMEOUT = 10


def finished(run_broker, args, **kwargs):
    b = run_broker(args, **kwargs)
    b.proc.wait(timeout=EXIT_TIMEOUT)
    return b


def fatal_text(b):
    """The text of the fatal line, which must end standard error."""
    lines = b.stderr().splitlines()
    assert lines, "nothing on standard error"
    m = FATAL_LINE.match(lines[-1])
    assert m, lines[-1]
    return m.group(1)


def json_records(b):
    """Every line of standard error but the fatal line, as JSON objects with their key order."""
    return [json.loads(line, object_pairs_hook=list) for line in b.stderr().splitlines()[:-1]]


@pytest.mark.parametrize("flag", ["-h", "-help", "--help", "-h=true"])
def test_help_prints_the_usage_text_and_exits_0(run_broker, flag):
    b = finished(run_broker, [flag])
    assert b.proc.returncode == 0
    assert b.stdout() == USAGE + "\n"
    assert b.stderr() == ""


@pytest.mark.parametrize("args, line", [
    (["-x"], "flag provided but not defined: -x"),
    (["-p", "2000", "--bogus=1"], "flag provided but not defined: -bogus"),
    (["---p"], "bad flag syntax: ---p"),
    (["-p"], "flag needs an argument: -p"),
    (["-d=yes"], 'invalid boolean value "yes" for -d: parse error'),
    (["-w", "ten"], 'invalid value "ten" for flag -w: parse error'),
    (["-w=99999999999999999999"], 'invalid value "99999999999999999999" for flag -w: value out of range'),
])
def test_a_bad_flag_prints_its_line_then_the_usage_and_exits_0(run_broker, args, line):
    b = finished(run_broker, args)
    assert b.proc.returncode == 0
    assert b.stderr() == line + "\n"
    assert b.stdout() == USAGE + "\n"


def test_router_without_cluster_port_is_fatal(run_broker):
    b = finished(run_broker, ["-r", "127.0.0.1:9000"])
    assert b.proc.returncode == 1
    assert fatal_text(b) == "cluster port is null"
    assert b.stdout() == ""


def test_a_missing_file_is_logged_by_the_broker_logger_then_fatal(run_broker, tmp_path):
    missing = str(tmp_path / "none.json")
    b = finished(run_broker, ["-c", missing])
    assert b.proc.returncode == 1
    records = json_records(b)
    assert len(records) == 1, b.stderr()
    record = records[0]
    assert [k for k, _ in record] == ["level", "ts", "logger", "caller", "msg", "error"]
    fields = dict(record)
    assert fields["level"] == "error"
    assert fields["logger"] == "zubrik.Broker"
    assert fields["msg"] == "Read config file error: "
    assert re.fullmatch(r"broker/config\.cpp:\d+", fields["caller"])
    assert re.search(r'"ts":\d+\.\d+,', b.stderr()), "seconds with a fraction, no exponent"
    assert missing in fields["error"]
    assert fatal_text(b) == fields["error"]


@pytest.mark.parametrize("content", ['{"workerNum": "10"}', "[]", '{"port": "1"} {}', '{"port": 1883}'])
def test_a_bad_file_is_an_unmarshal_error_then_fatal(run_broker, tmp_path, content):
    path = tmp_path / "zubrik.json"
    path.write_text(content)
    b = finished(run_broker, ["-c", str(path)])
    assert b.proc.returncode == 1
    [record] = json_records(b)
    fields = dict(record)
    assert (fields["level"], fields["logger"], fields["msg"]) == (
        "error", "zubrik.Broker", "Unmarshal config file error: ")
    assert fatal_text(b) == fields["error"]


def test_tls_port_without_files_is_logged_then_fatal(run_broker, tmp_path):
    path = tmp_path / "zubrik.json"
    path.write_text('{"tlsPort": "8883", "tlsInfo": {"certFile": "c.pem"}}')
    b = finished(run_broker, ["-c", str(path)])
    assert b.proc.returncode == 1
    [record] = json_records(b)
    assert [k for k, _ in record] == ["level", "ts", "logger", "caller", "msg"]
    assert dict(record)["msg"] == "tls config error, no cert or key file."
    assert fatal_text(b) == "tls config error, no cert or key file."


@pytest.mark.parametrize("args, text", [
    (["-ws", "8080"], 'wsPath is empty: a WebSocket port needs a path (-wsp or "wsPath")'),
    (["-ws", "8080", "-wsp", "/debug/pprof/"], 'wsPath "/debug/pprof/" is taken by the profiling pages'),
])
def test_a_websocket_port_needs_a_usable_path(run_broker, args, text):
    b = finished(run_broker, args)
    assert b.proc.returncode == 1
    assert fatal_text(b) == text


@pytest.mark.parametrize("debug", [["-d"], ["-debug=true"], ["-D=false"]])
def test_debug_writes_development_lines(run_broker, tmp_path, debug):
    b = finished(run_broker, debug + ["-c", str(tmp_path / "none.json")])
    assert b.proc.returncode == 1
    lines = b.stderr().splitlines()
    assert re.fullmatch(DEV_TIME + r"\tDEBUG\tlogger/logger\.cpp:\d+\tLogger initialization succeeded",
                        lines[0]), lines[0]
    m = re.fullmatch(DEV_TIME + r"\tERROR\tzubrik\.Broker\tbroker/config\.cpp:\d+\t"
                     r"Read config file error: \t\{\"error\": \"(.*)\"\}", lines[1])
    assert m, lines[1]
    # A stack trace follows the error record, then the fatal line.
    assert len(lines) > 3
    assert any("LoadConfig" in line for line in lines[2:-1])
    assert FATAL_LINE.match(lines[-1])


def test_production_logging_has_no_initialization_record(run_broker, tmp_path):
    b = finished(run_broker, ["-c", str(tmp_path / "none.json")])
    assert "Logger initialization succeeded" not in b.stderr()


def test_the_loggers_keep_the_flags_preset_when_a_file_is_read(run_broker, tmp_path):
    # The file's record has debug off (its "debug" key names no field), yet -d
    # has already chosen development lines.
    path = tmp_path / "zubrik.json"
    path.write_text('{"router": "127.0.0.1:9000", "debug": true}')
    b = finished(run_broker, ["-d", "-c", str(path)])
    assert b.proc.returncode == 1
    assert "\tDEBUG\t" in b.stderr().splitlines()[0]
    assert fatal_text(b) == "cluster port is null"
