# The installer and the Windows service in the Wine suite's prefix: msiexec
# installs dist/BRIVANT-VERSION-x64.msi, the service runs the station over the
# winusb.dll double's units, publishes to a real Mosquitto on this machine,
# answers its API on loopback, is stopped through the service manager, and
# msiexec upgrades it twice, once while it runs and once while it is stopped,
# to installers of the same files at higher versions ($BRIVANT_MSI_UPGRADES,
# two of them), and msiexec /x takes the program away but not what is in
# ProgramData. The service is a Sparkplug B edge node on the same broker
# too, read by the servers suite's npm host ($BRIVANT_SPARKPLUG_HOST, when
# set), and an OPC UA server read by its node-opcua client
# ($BRIVANT_OPCUA_CLIENT, when set). Sourced by run_suite.sh after the tool's checks (units 0, 1 and 5
# linked). Needs: $work, $WINEPREFIX, $BRIVANT_MSI, $BRIVANT_MSI_UPGRADES,
# mosquitto and mosquitto_sub.

# What the npm host took, a line each: "NBIRTH bdSeq N seq S", "DBIRTH
# unit-N NAME TYPE" for each metric, "DDATA unit-N", "NDEATH bdSeq N".
sparkplug_births() {
    /usr/bin/python3 -c '
import json, sys
for line in open(sys.argv[1]):
    m = json.loads(line)
    if "topic" not in m:
        continue
    parts = m["topic"].split("/")
    kind, payload = parts[2], m.get("payload", {})
    metrics = payload.get("metrics", [])
    if kind in ("NBIRTH", "NDEATH"):
        bdseq = [x["value"] for x in metrics if x.get("name") == "bdSeq"]
        print(kind, "bdSeq", bdseq[0] if bdseq else "?", *(["seq", payload["seq"]] if "seq" in payload else []))
    elif kind == "DBIRTH":
        for x in metrics:
            print(kind, parts[4], x["name"], x["type"])
    elif kind == "DDATA":
        print(kind, parts[4])
' "$1"
}

free_port() {
    /usr/bin/python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The installer's own record of the products it has: "NAME VERSION" lines.
installed_products() {
    w reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s /reg:64 |
        /usr/bin/python3 -c '
import re, sys
name = version = None
for line in sys.stdin:
    if line.startswith("HKEY_"):
        if name == "Brivant":
            print(name, version)
        name = version = None
    m = re.match(r"\s+(DisplayName|DisplayVersion)\s+REG_SZ\s+(.*)", line)
    if m:
        if m.group(1) == "DisplayName":
            name = m.group(2).strip()
        else:
            version = m.group(2).strip()
if name == "Brivant":
    print(name, version)
'
}

# upgrade_checks STATE INSTALLED DATA MSI-NAME MSI-PATH: msiexec /i of a
# higher version over the installed one, with no READERGROUP given, while
# the service is STATE (running or stopped). Afterwards: one product, at the
# new version; the service as it was (automatic, and running or stopped),
# its group the first install's; the station file, the kept changes and the
# journal's rows as they were.
upgrade_checks() {
    local state=$1 installed=$2 data=$3 name=$4 path=$5 before_pid after_pid until version
    version=$(basename "$path" | sed -nE 's/^BRIVANT-([0-9.]+)-x64\.msi$/\1/p')
    w brivant.exe service status >"$out"
    before_pid=$(sed -nE 's/^service Brivant: running \(process ([0-9]+)\)$/\1/p' "$out")
    cp "$data/station.toml" "$work/station.before"
    cp "$data/state/changes-wine-1.toml" "$work/changes.before" 2>/dev/null
    # The journal's rows up to a time a commit has passed, before and after
    # (a time some seconds after the station's start, so that it has rows).
    sleep 3
    until=$(date -u +%Y-%m-%dT%H:%M:%SZ)
    for _ in $(seq 1 30); do
        sleep 1
        w brivant.exe history --journal 'C:\ProgramData\Brivant\state\journal-wine-1.db' --until "$until" >"$work/rows.before"
        [ "$(wc -l <"$work/rows.before")" -gt 10 ] && break
    done

    w msiexec /i "$name" /qn /l*v "upgrade-$state.log" >"$out"
    local msi_status=$?
    installed_products >"$work/products"
    cat "$work/products" >>"$out"
    # What the installer's log says of the service, for a check that fails.
    tr -d '\r' <"$work/run/upgrade-$state.log" 2>/dev/null | iconv -f UTF-16LE -t UTF-8 2>/dev/null |
        grep -E 'Brivant:|RestoreService|RememberService' >"$work/upgrade-$state.said"
    [ "$msi_status" -eq 0 ] && [ "$(cat "$work/products")" = "Brivant $version" ]
    service_check $? "upgrade while $state: msiexec /i $version replaces the installed product (status $msi_status)"

    w brivant.exe service status >"$out"
    after_pid=$(sed -nE 's/^service Brivant: running \(process ([0-9]+)\)$/\1/p' "$out")
    if [ "$state" = running ]; then
        [ -n "$before_pid" ] && [ -n "$after_pid" ] && [ "$after_pid" != "$before_pid" ]
    else
        [ -z "$before_pid" ] && grep -q '^service Brivant: stopped' "$out"
    fi
    status=$?
    cat "$work/upgrade-$state.said" >>"$out"
    service_check $status "upgrade while $state: the service is $state after it (process $before_pid before, ${after_pid:-none} after)"
    w reg query 'HKLM\System\CurrentControlSet\Services\Brivant' >>"$out"
    grep -qE 'Start +REG_DWORD +0x2' "$out" && grep -q '^starts: at boot' "$out"
    service_check $? "upgrade while $state: the service still starts at boot"
    w reg query 'HKLM\Software\Brivant' /v ReaderGroup /reg:64 >>"$out"
    grep -q 'ImagePath.*--group "Guests"' "$out" && grep -qE 'ReaderGroup +REG_SZ +Guests' "$out"
    service_check $? "upgrade while $state: READERGROUP is still the first install's Guests"

    cmp -s "$data/station.toml" "$work/station.before" && cmp -s "$data/state/changes-wine-1.toml" "$work/changes.before"
    service_check $? "upgrade while $state: the edited station file and the kept changes are as they were"
    w brivant.exe history --journal 'C:\ProgramData\Brivant\state\journal-wine-1.db' --until "$until" >"$work/rows.after"
    [ "$(wc -l <"$work/rows.before")" -gt 10 ] && cmp -s "$work/rows.before" "$work/rows.after"
    status=$?
    { echo "rows before: $(wc -l <"$work/rows.before"), after: $(wc -l <"$work/rows.after")"; head -n3 "$work/rows.after"
        echo "the journal's first and last rows now:"
        w brivant.exe history --journal 'C:\ProgramData\Brivant\state\journal-wine-1.db' | sed -n '2p;$p'; } >"$out"
    service_check $status "upgrade while $state: the journal's rows up to $until are all there, as they were"
}

run_service_checks() {
    local - # each check's status is taken, not left to end the script
    set +e
    local passed=0 failed=0 out=$work/service-output status
    local drive=$WINEPREFIX/drive_c installed data broker_pid sub_pid keeper_pid host_pid host_in last_birth
    installed="$drive/Program Files/Brivant"
    data="$drive/ProgramData/Brivant"
    service_check() { # service_check CONDITION-STATUS WHAT
        if [ "$1" -eq 0 ]; then passed=$((passed + 1)); else
            failed=$((failed + 1)); echo "FAIL [service] $2"; sed 's/^/    /' "$out"; fi
    }
    # Through a file, not a pipe: the service manager and the other system
    # processes a call starts inherit its output and outlive it, and a pipe
    # would not end until they do.
    w() {
        local status=0
        (cd "$work/run" && timeout 120 wine "$@") >"$work/w-output" 2>&1 </dev/null || status=$?
        tr -d '\r' <"$work/w-output"
        return $status
    }

    # MQTT and TLS are built in: mqtts:// passes the check.
    printf 'station = "tls"\nport = 0\n[unit.0]\n[mqtt]\nurl = "mqtts://127.0.0.1:8883"\n' >"$work/run/tls.toml"
    (cd "$work/run" && timeout 60 wine brivant.exe serve --check tls.toml >"$out" 2>&1)
    status=$?
    [ "$status" -eq 0 ] && grep -q 'no mistake found' "$out"
    service_check $? "brivant.exe takes mqtts:// (status $status)"

    cp "$BRIVANT_MSI" "$work/run/brivant.msi"
    local upgrades=($BRIVANT_MSI_UPGRADES)
    [ "${#upgrades[@]}" -eq 2 ] && cp "${upgrades[0]}" "$work/run/brivant-next.msi" &&
        cp "${upgrades[1]}" "$work/run/brivant-later.msi"
    service_check $? "two upgrade installers given (BRIVANT_MSI_UPGRADES: '$BRIVANT_MSI_UPGRADES')"
    # A group of the first install's own, which each upgrade must keep.
    w msiexec /i brivant.msi /qn READERGROUP=Guests >"$out"
    [ -f "$installed/brivant.exe" ] && [ -f "$installed/BRIVANT.dll" ] && [ -f "$installed/x86/BRIVANT.dll" ] &&
        [ -f "$installed/include/brivant.h" ] && [ -f "$installed/BRIVANT.lib" ] && [ -f "$data/station.toml" ]
    service_check $? "msiexec /i: the files in Program Files\\Brivant and the station file in ProgramData"

    w reg query 'HKLM\System\CurrentControlSet\Services\Brivant' >"$out"
    grep -q 'ImagePath.*brivant\.exe service run --config "C:\\ProgramData\\Brivant\\station\.toml" --group "Guests"' "$out" &&
        grep -qE 'Start +REG_DWORD +0x3' "$out"
    service_check $? "msiexec /i: the service Brivant registered over the station file for READERGROUP, started on demand"
    w reg query 'HKLM\System\CurrentControlSet\Control\Session Manager\Environment' /v PATH >"$out"
    # The x64 MSI writes the 64-bit view; Wine's reg may show the 32-bit one
    # by default, where Software is redirected.
    w reg query 'HKLM\Software\Brivant' /v InstallDir /reg:64 >>"$out"
    grep -q 'PATH.*C:\\Program Files\\Brivant' "$out" && grep -q 'InstallDir.*C:\\Program Files\\Brivant' "$out"
    service_check $? "msiexec /i: brivant.exe's folder on the system PATH, InstallDir in the registry"

    # The station: units 0 and 1 of the double, a real broker on this
    # machine, the API on a port of ours.
    local api_port mqtt_port
    api_port=$(free_port)
    mqtt_port=$(free_port)
    opcua_port=$(free_port)
    printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$work/mosquitto.conf"
    mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
    broker_pid=$!
    sleep 0.5
    timeout 300 mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'brivant/#' -v >"$work/mqtt.txt" 2>&1 &
    sub_pid=$!
    host_pid=""
    if [ -n "${BRIVANT_SPARKPLUG_HOST:-}" ]; then
        # It runs until its input closes: a fifo this shell holds open.
        mkfifo "$work/host-in"
        timeout 300 node "$BRIVANT_SPARKPLUG_HOST" "mqtt://127.0.0.1:$mqtt_port" <"$work/host-in" \
            >"$work/sparkplug.jsonl" 2>/dev/null &
        host_pid=$!
        exec {host_in}>"$work/host-in"
    fi
    printf 'station = "wine-1"\nrate_hz = 10\nport = %s\n[unit.0]\n[unit.1.channel.0]\nmultiplier = 2\n[mqtt]\nurl = "mqtt://127.0.0.1:%s"\n[sparkplug]\nurl = "mqtt://127.0.0.1:%s"\ngroup_id = "wine"\npublish_ms = 200\n[opcua]\nport = %s\nsecurity = ["None"]\nanonymous = true\n' \
        "$api_port" "$mqtt_port" "$mqtt_port" "$opcua_port" >"$data/station.toml"
    # The double stands in for the units, next to the library that loads it.
    cp "$work/run/winusb.dll" "$installed/"

    # Wine ends its services when its last other process ends: a program of
    # the logged-on user's stands in for the session while the service runs.
    (cd "$work/run" && exec timeout 600 wine brivant.exe sleep 600000) >/dev/null 2>&1 &
    keeper_pid=$!

    # A file where the service's logs\ goes (a user's, before the first
    # start): refused, never written through, and the start says so.
    rm -rf "$data/logs"
    printf 'not a folder\n' >"$data/logs"
    local refused_status=0
    w brivant.exe service start >"$out" || refused_status=$?
    [ "$refused_status" -ne 0 ] && grep -q 'serve ended with status 70' "$out" && [ -f "$data/logs" ] &&
        [ "$(cat "$data/logs")" = "not a folder" ]
    service_check $? "a file in the place of logs\\ is refused at the start, left as it is (status $refused_status)"
    rm -f "$data/logs"

    # A second name of another file in state\ (made before the folder had
    # its ACL): refused by name, never written through. (A file another
    # account owns is refused too, but Wine shows every file as its one
    # user's, so that is not shown here.)
    mkdir -p "$data/state"
    ln "$data/station.toml" "$data/state/journal-wine-1.db-wal"
    refused_status=0
    w brivant.exe service start >"$out" || refused_status=$?
    [ "$refused_status" -ne 0 ] && grep -q 'serve ended with status 70' "$out" &&
        grep -q 'journal-wine-1.db-wal has another name' "$data/logs/serve.log"
    service_check $? "a second name of another file in state\\ is refused at the start (status $refused_status)"
    [ "$refused_status" -eq 0 ] && w net stop Brivant >/dev/null # so that the checks after it start from stopped
    rm -f "$data/state/journal-wine-1.db-wal"

    # A station file that cannot work: the start says so, with serve's
    # status, and the service is left stopped.
    cp "$data/station.toml" "$work/station.good"
    printf 'station = "wine-1"\nrate_hz = "fast"\n[unit.0]\n' >"$data/station.toml"
    local start_status=0
    w brivant.exe service start >"$out" || start_status=$?
    w brivant.exe service status >>"$out"
    [ "$start_status" -ne 0 ] && ! grep -q '^started' "$out" && grep -q 'serve ended with status 64' "$out" &&
        grep -q '^service Brivant: stopped' "$out"
    service_check $? "service start with a broken station file reports serve's 64, not started (status $start_status)"
    grep -q 'rate_hz must be a number' "$data/logs/serve.log"
    service_check $? "the broken station file's mistake is in the service's log"
    cp "$work/station.good" "$data/station.toml"

    w brivant.exe service start >"$out"
    grep -q '^started the service Brivant' "$out"
    service_check $? "service start: the service manager runs serve"
    ! grep -q 'no group' "$data/logs/serve.log"
    service_check $? "the service's folders are shared with Guests, the group the install was given"

    local record="" token=""
    for _ in $(seq 1 100); do
        record=$(ls "$data"/run/serve-*.json 2>/dev/null | head -n1)
        [ -n "$record" ] && break
        sleep 0.2
    done
    token=$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["token"])' "$record" 2>/dev/null)
    curl -s --max-time 10 -H "X-Brivant-Token: $token" "http://127.0.0.1:$api_port/api/units" >"$out"
    grep -q '"id":0' "$out" && grep -q '"id":1' "$out"
    service_check $? "the service's API answers curl on loopback with units 0 and 1 (runtime file in ProgramData\\Brivant\\run)"

    # A change through the API is kept in state\, for the next start.
    curl -s --max-time 10 -H "X-Brivant-Token: $token" -H 'Content-Type: application/json' \
        -d '{"selection": 1}' "http://127.0.0.1:$api_port/api/units/0/channels/2/multiplier" >"$out"
    grep -q '"result":"RC_OK"' "$out" && [ "$(/usr/bin/python3 -c 'import sys, tomllib
print(tomllib.load(open(sys.argv[1], "rb"))["unit"]["0"]["channel"]["2"]["set"]["multiplier"])' \
        "$data/state/changes-wine-1.toml" 2>>"$out")" = 1 ]
    service_check $? "a change through the service's API is kept in ProgramData\\Brivant\\state\\changes-wine-1.toml"

    w brivant.exe read 0 0 --json >"$out"
    grep -q 'unit 0 is held by brivant serve (station wine-1' "$out" && grep -q '"count":' "$out"
    service_check $? "brivant.exe read 0 goes through the service"

    for _ in $(seq 1 50); do
        grep -q '^brivant/wine-1/status online' "$work/mqtt.txt" && grep -q '^brivant/wine-1/unit/0/state ' "$work/mqtt.txt" && break
        sleep 0.2
    done
    cp "$work/mqtt.txt" "$out"
    grep -q '^brivant/wine-1/status online' "$out" && grep -q '^brivant/wine-1/unit/0/state ' "$out"
    service_check $? "the service publishes online and unit 0's states to Mosquitto on the host"
    if [ -n "$host_pid" ]; then
        for _ in $(seq 1 50); do
            grep -q '"topic":"spBv1.0/wine/DDATA/wine-1/unit-0"' "$work/sparkplug.jsonl" && break
            sleep 0.2
        done
        sparkplug_births "$work/sparkplug.jsonl" >"$out"
        grep -q '^NBIRTH bdSeq 0 seq 0$' "$out" && grep -q '^DBIRTH unit-0 Channel 0/Count UInt64$' "$out" &&
            grep -q '^DDATA unit-0$' "$out"
        service_check $? "the service is a Sparkplug edge node: NBIRTH, unit 0's DBIRTH and DDATA, read by the npm host"
    fi
    if [ -n "${BRIVANT_OPCUA_CLIENT:-}" ]; then
        # From Linux, over the loopback Wine shares: unit 1's multiplier as
        # the station file sets it, and unit 0's count as the service read it.
        printf '{"endpoint": "opc.tcp://127.0.0.1:%s", "nodes": ["unit-1/channel-0/multiplier", "unit-0/channel-0/Count", "unit-0/Answering"]}' \
            "$opcua_port" | timeout 120 node "$BRIVANT_OPCUA_CLIENT" read >"$out" 2>/dev/null
        /usr/bin/python3 -c '
import json, sys
values = json.loads([l for l in open(sys.argv[1]) if l.startswith("{")][-1])["values"]
ok = values[0]["value"] == 2 and values[1]["status"] == "Good" and values[1]["type"] == "UInt32" and values[2]["value"] is True
sys.exit(0 if ok else 1)' "$out"
        service_check $? "the service is an OPC UA server: node-opcua reads unit 1's multiplier and unit 0's Count"
        ls "$data"/state/opcua-wine-1.der "$data"/state/opcua-wine-1.key >/dev/null 2>&1
        service_check $? "the OPC UA server's certificate is kept in ProgramData\\Brivant\\state"
    fi

    # ---- an upgrade while the service runs ----------------------------------
    upgrade_checks running "$installed" "$data" brivant-next.msi "${upgrades[0]}"

    w net stop Brivant >"$out"
    w brivant.exe service status >>"$out"
    sleep 1
    grep -q '^service Brivant: stopped (no error)' "$out" && tail -n1 "$work/mqtt.txt" | grep -q 'status offline' &&
        ! ls "$data"/run/serve-*.json >/dev/null 2>&1
    status=$?
    cat "$work/mqtt.txt" | tail -n3 >>"$out"
    service_check $status "net stop: serve ends cleanly, publishes offline, removes its runtime file"
    if [ -n "$host_pid" ]; then
        sparkplug_births "$work/sparkplug.jsonl" >"$out"
        # The last word of the last run: an NDEATH with the bdSeq of its birth.
        last_birth=$(grep '^NBIRTH' "$out" | tail -n1 | cut -d' ' -f3)
        [ -n "$last_birth" ] && tail -n1 "$out" | grep -q "^NDEATH bdSeq $last_birth\$"
        service_check $? "net stop: the node's last message is an NDEATH with the bdSeq of its NBIRTH (bdSeq $last_birth)"
        exec {host_in}>&-
        wait "$host_pid" 2>/dev/null
        host_pid=""
    fi

    cp "$data/logs/serve.log" "$out" 2>/dev/null
    grep -q 'service Brivant starting' "$out" && grep -q 'ended with status 0' "$out"
    service_check $? "the service's log in ProgramData\\Brivant\\logs tells its start and its end"

    # The failure actions, read back through the manager as `sc qfailure`
    # does. Wine keeps none: it accepts them and cannot tell them back, so
    # there the read-back is said to be left out, never counted as passed.
    w brivant.exe service status >"$out"
    ! grep -q 'cannot set the failure actions' "$data/logs/serve.log"
    service_check $? "the service sets its own failure actions without the manager refusing them"
    if grep -q '^on failure: not told by the service manager' "$out" ||
        grep -q '^on failure: nothing (the manager reports no actions)' "$out"; then
        echo "wine service: the failure actions' read-back left out: Wine's service manager keeps none ($(grep '^on failure' "$out"))"
    else
        grep -q '^on failure: restart after 1 s, restart after 10 s, restart after 60 s$' "$out"
        service_check $? "service status reads back restart after 1 s, 10 s, 60 s"
    fi

    # ---- an upgrade while it is stopped (but starts at boot) ----------------
    upgrade_checks stopped "$installed" "$data" brivant-later.msi "${upgrades[1]}"

    # The product now installed is the last upgrade's.
    w msiexec /x brivant-later.msi /qn >"$out"
    w reg query 'HKLM\System\CurrentControlSet\Services\Brivant' >>"$out"
    [ ! -e "$installed/brivant.exe" ] && [ ! -e "$installed/x86" ] && [ -f "$data/station.toml" ] &&
        grep -q 'wine-1' "$data/station.toml" && ! grep -q 'ImagePath' "$out"
    service_check $? "msiexec /x: the program and the service gone, the user's station file kept"
    [ -f "$data/state/journal-wine-1.db" ] && [ -f "$data/state/changes-wine-1.toml" ] && [ -f "$data/logs/serve.log" ]
    service_check $? "msiexec /x: the journal, the kept changes and the log stay in ProgramData\\Brivant"

    kill "$sub_pid" "$broker_pid" ${host_pid:+"$host_pid"} 2>/dev/null
    # The keeper is a Windows program: under Wine, SIGTERM to its `timeout`
    # is passed on and ignored, and waiting for it took the whole 600 s.
    # Its `timeout` is killed outright; run_suite.sh's wineserver -k ends the
    # program itself with the prefix.
    kill -KILL "$keeper_pid" 2>/dev/null
    wait "$sub_pid" "$broker_pid" "$keeper_pid" 2>/dev/null
    echo "wine service: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
}
