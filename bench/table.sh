#!/bin/bash
# Runs the benchmark rows of bench/README.md's table on the cores given and
# with the load given, and prints one table line per row.
#
#   bench/table.sh BUILD_DIR CPUS LOAD [GROUPS...]
#     BUILD_DIR  a Release build without sanitizers (build/bench)
#     CPUS       "all", or a CPU list for taskset ("0-3", "0-7")
#     LOAD       busy processes beside each benchmark (--load), on the same cores
#     GROUPS     any of: transport package extract hash road (default: all)
#
# The server stand-ins and curl run inside the same cores (they are the
# benchmarks' own threads and children). The road benchmark makes its
# package on the whole machine and is confined (--cpus) only for the
# measurements. Each line ends with the load average (uptime's first
# figure) just before and just after its benchmark.
set -u
build=$1
cpus=$2
load=$3
shift 3
groups=${*:-transport package extract hash road}
bin=$build/bench

if [ "$cpus" = all ]; then
    confine=()
    cpuopt=()
    cores=$(nproc --all)
else
    confine=(taskset -c "$cpus")
    cpuopt=(--cpus "$cpus")
    cores=$("${confine[@]}" nproc)
fi
loadavg() { cut -d' ' -f1 /proc/loadavg; }
row() { printf '| %s | %s | %s | %s | %s |\n' "$1" "$cores" "$load" "$2" "$3"; }
counter() { grep "$1" | grep -oE "(^| )$2=[0-9.e+-]+[mkMG]?" | head -1 | sed "s/.*$2=//"; }

for group in $groups; do
    before=$(loadavg)
    case $group in
    transport)
        out=$("${confine[@]}" "$bin/streaming_bench" --load "$load" 2>&1)
        after=$(loadavg)
        for arg in 4194304 16777216; do
            row "checked transfer, $((arg >> 20)) MiB ranges: vs curl (CPU per byte vs curl)" \
                "$(echo "$out" | counter "BM_TransportChecked/$arg/" vs_curl) ($(echo "$out" | counter "BM_TransportChecked/$arg/" cpu_vs_curl))" "$before → $after"
        done
        for arg in 1048576 4194304 16777216; do
            row "plain ranges, $((arg >> 20)) MiB: vs curl" "$(echo "$out" | counter "BM_TransportPlain/$arg/" vs_curl)" "$before → $after"
        done
        ;;
    package)
        out=$("${confine[@]}" "$bin/package_bench" --load "$load" 2>&1)
        after=$(loadavg)
        row "package download, whole: vs curl (CPU per byte vs curl)" \
            "$(echo "$out" | counter 'BM_StreamedPackage/0/' vs_curl) ($(echo "$out" | counter 'BM_StreamedPackage/0/' cpu_vs_curl))" "$before → $after"
        row "package download, 8 MiB steps: vs curl" "$(echo "$out" | counter 'BM_StreamedPackage/8388608/' vs_curl)" "$before → $after"
        row "package download, 16 KiB steps: vs curl" "$(echo "$out" | counter 'BM_StreamedPackage/16384/' vs_curl)" "$before → $after"
        row "dead first server: time vs one good server (extra s)" \
            "$(echo "$out" | counter FirstServerDead vs_single) ($(echo "$out" | counter FirstServerDead extra_s))" "$before → $after"
        ;;
    extract)
        out=$("${confine[@]}" "$bin/extract_bench" --load "$load" 2>&1)
        after=$(loadavg)
        row "extraction: vlq / unzip" "$(echo "$out" | grep -m1 'vlq extract / unzip' | grep -oE '[0-9]+\.[0-9]+' | head -1)" "$before → $after"
        row "extraction: vlq / bare inflate + writes" "$(echo "$out" | grep -m1 'vlq extract / bare inflate + writes:' | grep -oE '[0-9]+\.[0-9]+' | head -1)" "$before → $after"
        ;;
    hash)
        out=$("${confine[@]}" "$bin/hash_bench" --load "$load" --benchmark_filter='MD5_Lanes' 2>&1)
        after=$(loadavg)
        row "MD5 lanes, one short message / all equal (time)" "$(echo "$out" | grep -m1 'LanesMixed one short' | grep -oE '[0-9]+\.[0-9]+$')" "$before → $after"
        ;;
    road)
        out=$("$bin/road_bench" "${cpuopt[@]}" --load "$load" 2>&1)
        after=$(loadavg)
        row "road / (curl + bare inflate and writes)" "$(echo "$out" | grep -m1 'road / (curl + bare' | grep -oE '[0-9]+\.[0-9]+' | head -1)" "$before → $after"
        row "road by phase, ms" "$(echo "$out" | grep -m1 '  road ' | sed 's/^ *//')" "$before → $after"
        row "rivals, ms" "$(echo "$out" | grep -m1 '  curl ' | sed 's/^ *//; s/ (all into a fresh folder)//')" "$before → $after"
        ;;
    esac
done
