#!/usr/bin/env bash
# Checks of the slpacket tool: decode a recorded datagram, encode a message and decode it back,
# and a clear error with exit status 1 for bad input.
set -uo pipefail
tool=$1
fixtures=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
check() { if ! "$@"; then echo "FAILED: $*" >&2; status=1; fi; }

out=$("$tool" decode "$fixtures/in_0025_StartPingCheck.bin")
check test "$out" = '{"blocks":{"PingID":[{"OldestUnacked":0,"PingID":0}]},"flags":0,"id":1,"name":"StartPingCheck","reliable":false,"seq":24}'
out=$("$tool" decode < "$fixtures/in_0001_PacketAck.bin")
check grep -q '"name":"PacketAck"' <<<"$out"

echo '{"name":"PacketAck","seq":9,"blocks":{"Packets":[{"ID":5},{"ID":6}]},"acks":[7]}' | "$tool" encode > "$tmp/ack.bin"
check test "$(od -An -tx1 -v "$tmp/ack.bin" | tr -d ' \n')" = "100000000900fffffffb0205000000060000000000000701"
out=$("$tool" decode "$tmp/ack.bin")
check grep -q '"acks":\[7\]' <<<"$out"

bad() {
    local want=$1; shift
    local err
    err=$("$@" 2>&1 >/dev/null)
    local rc=$?
    check test "$rc" = 1
    check grep -q "$want" <<<"$err"
}
printf '\x00\x01' > "$tmp/short.bin"
bad 'undecodable datagram' "$tool" decode "$tmp/short.bin"
bad 'cannot open' "$tool" decode "$tmp/missing.bin"
bad 'invalid JSON' sh -c "echo '{' | '$tool' encode"
bad 'unknown message: NoSuchMessage' sh -c "echo '{\"name\":\"NoSuchMessage\"}' | '$tool' encode"
bad 'must be a JSON object' sh -c "echo '[]' | '$tool' encode"
bad 'missing message' sh -c "echo '{}' | '$tool' encode"
bad 'usage' "$tool" transcode
exit $status
