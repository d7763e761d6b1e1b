# Sourced by .ci/run and scripts/test.sh: runs each stage of a run under a
# wall clock and the CPU time of its processes, and prints at the end what
# each stage cost, with the slowest test programs and fuzz targets, so that
# every run shows where its time went and a stage that grows is seen the day
# it grows.
#
#   kv_stages_begin          the first script to call it owns the record
#                            (KV_STAGES, a file its children append to) and
#                            prints the table when it exits, whatever its
#                            status; a script it runs only appends
#   kv_stage NAME CMD ARG..  runs CMD, records NAME's wall and CPU time and
#                            status, and returns CMD's status
#   kv_stage_rows KIND FILE  appends rows (NAME<TAB>wall ms<TAB>CPU ms<TAB>
#                            status; -1 where a time is not known) of KIND
#                            "test" or "fuzz"
#
# The CPU time is that of the processes the stage started and waited for
# (user and system, from the shell's `times`): the compilers under ninja, the
# test programs under ctest, the fuzzers under scripts/fuzz.sh.

# The CPU time of the children this shell has waited for, in milliseconds:
# kv_cpu. (`times` must run in this shell, not in a subshell.)
kv_children_cpu() {
    local user sys v
    times >"$KV_STAGES.times" # second line: "0m1.250s 0m0.040s"
    { read -r _; read -r user sys; } <"$KV_STAGES.times"
    kv_cpu=0
    for v in "${user%s}" "${sys%s}"; do # "0m1.250"
        kv_cpu=$((kv_cpu + 10#${v%%m*} * 60000))
        v=${v#*m}
        kv_cpu=$((kv_cpu + 10#${v%.*} * 1000 + 10#${v#*.}))
    done
}

# Milliseconds since the epoch: kv_now.
kv_clock() {
    local t=${EPOCHREALTIME/[^0-9]/}
    kv_now=$((10#${t:0:-3}))
}

kv_stages_begin() {
    if [[ -n ${KV_STAGES:-} ]]; then
        return 0
    fi
    KV_STAGES=$(mktemp)
    export KV_STAGES
    kv_clock
    kv_begin=$kv_now
    trap 'kv_status=$?; kv_stage_table; rm -f "$KV_STAGES" "$KV_STAGES.times"; exit $kv_status' EXIT
}

kv_stage() {
    local name=$1 status=0 cpu0 wall0
    shift
    kv_children_cpu
    cpu0=$kv_cpu
    kv_clock
    wall0=$kv_now
    "$@" || status=$?
    kv_children_cpu
    kv_clock
    printf 'stage\t%s\t%d\t%d\t%d\n' "$name" $((kv_now - wall0)) $((kv_cpu - cpu0)) "$status" >>"$KV_STAGES"
    return "$status"
}

kv_stage_rows() { # kind file
    [[ -s $2 ]] || return 0
    sed "s/^/$1\t/" "$2" >>"$KV_STAGES"
}

kv_stage_table() {
    local total_wall total_cpu
    kv_clock
    total_wall=$((kv_now - kv_begin))
    kv_children_cpu
    total_cpu=$kv_cpu
    awk -F '\t' -v wall="$total_wall" -v cpu="$total_cpu" '
        function s(ms) { return ms < 0 ? sprintf("%9s", "-") : sprintf("%9.1f", ms / 1000) }
        function row(name, w, c, st) {
            printf "  %-28s %s %s%s\n", name, s(w), s(c), (st == 0 ? "" : "  FAILED (status " st ")")
        }
        function slowest(kind, title,   i, j, k, t) {
            if (!n[kind]) return
            # by CPU time, the largest first (a few dozen rows)
            for (i = 1; i <= n[kind]; i++)
                for (j = i + 1; j <= n[kind]; j++)
                    if (c[kind, j] > c[kind, i]) {
                        t = name[kind, i]; name[kind, i] = name[kind, j]; name[kind, j] = t
                        t = w[kind, i]; w[kind, i] = w[kind, j]; w[kind, j] = t
                        t = c[kind, i]; c[kind, i] = c[kind, j]; c[kind, j] = t
                        t = st[kind, i]; st[kind, i] = st[kind, j]; st[kind, j] = t
                    }
            printf "%s (%d in all; wall s, CPU s):\n", title, n[kind]
            for (i = 1; i <= n[kind]; i++)
                if (i <= 10 || st[kind, i] != 0)
                    row(name[kind, i], w[kind, i], c[kind, i], st[kind, i])
        }
        {
            k = ++n[$1]
            name[$1, k] = $2; w[$1, k] = $3; c[$1, k] = $4; st[$1, k] = $5
        }
        END {
            print ""
            print "stages (wall s, CPU s):"
            for (i = 1; i <= n["stage"]; i++)
                row(name["stage", i], w["stage", i], c["stage", i], st["stage", i])
            row("the whole run", wall, cpu, 0)
            printf "  (%.1f CPU-minutes in %.1f minutes)\n", cpu / 60000, wall / 60000
            slowest("test", "slowest test programs")
            slowest("fuzz", "slowest fuzz targets")
        }' "$KV_STAGES"
}
