#!/usr/bin/env bash
# Runs tests many times while the machine is kept busy, to find the ones that fail only
# sometimes. Prints a table: every test that failed at least once, how often, and the first
# line of its first failure.
#
#   scripts/soak.sh [-w] [-n RUNS] [-L LABEL]... [-R REGEX] [-E REGEX] [-b BUILD] [-j JOBS] [-l LOAD]
#
#   -w        the Windows build's suites under Wine (BUILD defaults to build-windows): each run
#             in the Windows stage's own set-up (scripts/wine-session.sh: a fresh Wine prefix,
#             an X server, one Wine server kept for the run)
#   -n RUNS   how often the chosen tests run (default 10)
#   -L LABEL  only tests with this label; repeat for several (a test with any of them runs)
#   -R REGEX  only tests whose name matches; -E REGEX leaves those out
#   -b BUILD  the build folder (default build); it must be built already
#   -j JOBS   tests run side by side (default: the number of cores)
#   -l LOAD   stress-ng CPU workers kept running beside the tests (default: the number of
#             cores; 0: no load)
#
# Each run's JUnit file and the summary (soak-summary.tsv) stay in BUILD/soak/. Exit status:
# 0 when every run passed, 1 when a test failed at least once, 2 for a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=10
build=""
windows=0
jobs=$(nproc)
load=$(nproc)
labels=()
include=""
exclude=""
usage() { sed -n '6,17p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while getopts "wn:L:R:E:b:j:l:h" opt; do
  case $opt in
    w) windows=1 ;;
    n) runs=$OPTARG ;;
    L) labels+=("$OPTARG") ;;
    R) include=$OPTARG ;;
    E) exclude=$OPTARG ;;
    b) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    l) load=$OPTARG ;;
    *) usage ;;
  esac
done
[[ $runs =~ ^[1-9][0-9]*$ && $jobs =~ ^[1-9][0-9]*$ && $load =~ ^[0-9]+$ ]] || usage
if [ -z "$build" ]; then
  build=build
  [ "$windows" -eq 1 ] && build="build-windows"
fi
[ -f "$build/CTestTestfile.cmake" ] || { echo "No tests in $build: configure and build it first." >&2; exit 2; }

if [ "$load" -gt 0 ] && ! command -v stress-ng >/dev/null; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing stress-ng (the load beside the tests)"
  $sudo scripts/apt-get.sh update -qq
  DEBIAN_FRONTEND=noninteractive $sudo scripts/apt-get.sh install -y -qq --no-install-recommends stress-ng
fi

select=()
if [ ${#labels[@]} -gt 0 ]; then
  # ctest's -L takes one regular expression: the labels as alternatives, each matched whole.
  select+=(-L "^($(IFS='|'; echo "${labels[*]}"))\$")
fi
[ -n "$include" ] && select+=(-R "$include")
[ -n "$exclude" ] && select+=(-E "$exclude")

out="$(cd "$build" && pwd)/soak"
rm -rf "$out"
mkdir -p "$out"

stress_pid=""
stop_load() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
    stress_pid=""
  fi
}
trap stop_load EXIT
if [ "$load" -gt 0 ]; then
  stress-ng --cpu "$load" --timeout 0 --quiet &
  stress_pid=$!
fi

# Stopped early (Ctrl-C, kill): the runs finished so far are summed up.
stopping=""
trap 'stopping=1' INT TERM
start=$SECONDS
done_runs=0
# Under Wine each run has a session of its own, as a run of the Windows stage has.
session=()
[ "$windows" -eq 1 ] && session=(scripts/wine-run.sh "$out/wine" --session)
for ((i = 1; i <= runs; ++i)); do
  # A failing run is what we are here to see: it does not stop the soak.
  "${session[@]}" ctest --test-dir "$build" "${select[@]}" -j "$jobs" --output-junit "$out/run-$i.xml" \
    >"$out/run-$i.log" 2>&1 || true
  if [ -n "$stopping" ]; then
    rm -f "$out/run-$i.xml"
    break
  fi
  if [ ! -s "$out/run-$i.xml" ]; then
    echo "run $i: ctest wrote no results (see $out/run-$i.log)" >&2
    exit 2
  fi
  done_runs=$i
  echo "run $i of $runs: $(grep -E '^[0-9]+% tests passed' "$out/run-$i.log" || echo 'no summary')" >&2
done
stop_load

python3 - "$out" "$done_runs" $((SECONDS - start)) <<'EOF'
import glob, re, sys
import xml.etree.ElementTree as ET

folder, runs, seconds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
seen, failed, first = {}, {}, {}

def first_failure(case):
    # gtest prints "file:line: Failure" and then what was expected; ctest marks timeouts.
    node = case.find("failure")
    if node is None:
        node = case.find("skipped")
    text = case.findtext("system-out") or ""
    lines = [l.rstrip() for l in text.splitlines()]
    for k, line in enumerate(lines):
        if line.endswith(": Failure") or line.endswith("Failure"):
            rest = [l.strip() for l in lines[k + 1:k + 4] if l.strip()]
            return line.split("/")[-1] + " " + " | ".join(rest)
    for line in lines:
        if re.search(r"(error|Error|ERROR|Timeout|AddressSanitizer|runtime error)", line):
            return line.strip()
    if node is not None and node.get("message"):
        return node.get("message")
    return (case.get("status") or "failed")

for run in sorted(glob.glob(folder + "/run-*.xml"), key=lambda f: int(re.findall(r"(\d+)", f)[-1])):
    for case in ET.parse(run).getroot().iter("testcase"):
        name = case.get("name")
        seen[name] = seen.get(name, 0) + 1
        skipped = case.find("skipped")
        # ctest counts a test it could not run (its executable missing) as failed; a disabled
        # one is not.
        not_run = case.get("status") == "notrun" and (skipped is None or skipped.get("message") != "Disabled")
        if case.get("status") in ("fail", "failed") or case.find("failure") is not None or not_run:
            failed[name] = failed.get(name, 0) + 1
            first.setdefault(name, first_failure(case).replace("\t", " ")[:300])

rows = ["test\truns\tfailures\tfirst_failure"]
for name in sorted(failed, key=lambda n: (-failed[n], n)):
    rows.append(f"{name}\t{seen[name]}\t{failed[name]}\t{first[name]}")
table = "\n".join(rows) + "\n"
open(folder + "/soak-summary.tsv", "w").write(table)
print(table, end="")
total = sum(seen.values())
print(f"# {len(seen)} tests, {runs} runs, {total} test runs, {sum(failed.values())} failed, {seconds} s",
      file=sys.stderr)
sys.exit(1 if failed else 0)
EOF
