// What the processes of a test run hold on the network, read from /proc, and the check that they
// keep to loopback: tests talk to this machine only, so no process of a run may hold a socket on
// port 1900 (SSDP, UPnP's discovery), on a multicast address (SSDP, mDNS, LLMNR), or towards a
// peer off loopback, and none may join a multicast group of the machine's network.
//
//   processTree(pid)                the process and every one below it: [{pid, comm, ...}]
//   socketsOf(pid)                  the process's IP sockets: [{proto, local, peer, state}], each
//                                   address {ip, port, kind} (kind: loopback, wildcard, multicast, off)
//   multicastGroups()               the groups joined on this machine's interfaces: Set of "dev group"
//   listenerOn(port)                the process listening on 127.0.0.1:port, or 0
//   loopbackFaults({roots, strict, groupsBefore})
//                                   what breaks the rule, as texts (none when all is well), for
//                                   every process below the roots; throws when a process named is
//                                   not there, or none is: see loopbackFaults below
//   assertOnLoopback(run)           throws with the faults, if any
import fs from 'node:fs';
import { descendants } from './window.mjs';

const read = (file) => fs.readFileSync(file, 'utf8');

export function processTree(root) {
  let comm = '';
  try { comm = read(`/proc/${root}/comm`).trim(); } catch (_) { throw new Error(`no process ${root} to look at`); }
  return [{ pid: root, comm }, ...descendants(root)];
}

// /proc's hex: an IPv4 address is one little-endian word, an IPv6 address four of them.
function words(hex) {
  const bytes = [];
  for (let w = 0; w < hex.length; w += 8) {
    for (let b = 6; b >= 0; b -= 2) bytes.push(parseInt(hex.slice(w + b, w + b + 2), 16));
  }
  return bytes;
}

function kindOf(bytes) {
  const v4 = bytes.length === 4 ? bytes
    : bytes.slice(0, 10).every((b) => b === 0) && bytes[10] === 255 && bytes[11] === 255 ? bytes.slice(12) : null;
  if (v4) {
    if (v4.every((b) => b === 0)) return 'wildcard';
    if (v4[0] === 127) return 'loopback';
    if (v4[0] >= 224 && v4[0] <= 239) return 'multicast';
    return 'off';
  }
  if (bytes.every((b) => b === 0)) return 'wildcard';
  if (bytes.slice(0, 15).every((b) => b === 0) && bytes[15] === 1) return 'loopback';
  if (bytes[0] === 0xff) return 'multicast';
  return 'off';
}

function address(text) {
  const [hex, port] = text.split(':');
  const bytes = words(hex);
  const ip = bytes.length === 4 ? bytes.join('.')
    : Array.from({ length: 8 }, (_, i) => ((bytes[2 * i] << 8) | bytes[2 * i + 1]).toString(16)).join(':');
  return { ip, port: parseInt(port, 16), kind: kindOf(bytes) };
}

const PROTOS = ['tcp', 'tcp6', 'udp', 'udp6'];
const TCP_LISTEN = 10;

export function socketsOf(pid) {
  const inodes = new Set();
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target = '';
    try { target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`); } catch (_) { continue; }
    const m = target.match(/^socket:\[(\d+)\]$/);
    if (m) inodes.add(m[1]);
  }
  const sockets = [];
  for (const proto of PROTOS) {
    for (const line of read(`/proc/${pid}/net/${proto}`).split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || !inodes.has(f[9])) continue;
      sockets.push({ proto, local: address(f[1]), peer: address(f[2]), state: parseInt(f[3], 16) });
    }
  }
  return sockets;
}

// The groups every interface is in from the start (all hosts, and IPv6's solicited-node groups
// of the interface's own addresses) are left out.
export function multicastGroups() {
  const groups = new Set();
  let dev = '';
  for (const line of read('/proc/net/igmp').split('\n').slice(1)) {
    const head = line.match(/^\d+\s+(\S+)\s*:/);
    if (head) { dev = head[1]; continue; }
    const g = line.trim().split(/\s+/)[0];
    if (!dev || !/^[0-9A-F]{8}$/i.test(g || '')) continue;
    const ip = address(`${g}:0`).ip;
    if (ip !== '224.0.0.1') groups.add(`${dev} ${ip}`);
  }
  for (const line of read('/proc/net/igmp6').split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f.length < 3 || !/^[0-9a-f]{32}$/.test(f[2])) continue;
    const g = f[2];
    if (g === 'ff020000000000000000000000000001' || g === 'ff010000000000000000000000000001') continue;
    if (g.startsWith('ff0200000000000000000001ff')) continue;
    groups.add(`${f[1]} ${g.match(/.{4}/g).join(':')}`);
  }
  return groups;
}

// A process's rule: 'strict' (a program that listens on 127.0.0.1 only: nothing open on every
// interface either), 'browser' (Chromium: its WebRTC host candidates sit on the machine's
// addresses, unconnected, and send only to the peer's candidates, which are on loopback), else
// the default.
function faultOf(s, rule) {
  const at = `${s.proto} ${s.local.ip}:${s.local.port}${s.peer.kind === 'wildcard' ? '' : ` -> ${s.peer.ip}:${s.peer.port}`}`;
  const udp = s.proto.startsWith('udp');
  if (s.local.port === 1900 || s.peer.port === 1900) return `${at}: a socket on port 1900 (SSDP)`;
  if (s.local.kind === 'multicast' || s.peer.kind === 'multicast') return `${at}: a multicast socket`;
  if (s.peer.kind === 'off') return `${at}: talks to a peer off loopback`;
  if (s.local.kind === 'off' && !(rule === 'browser' && udp)) return `${at}: bound to an address off loopback`;
  if (rule === 'strict' && s.local.kind === 'wildcard' && (udp || s.state === TCP_LISTEN)) return `${at}: open on every interface`;
  return '';
}

// The process listening on 127.0.0.1:port (a browser host this test did not start), or 0.
export function listenerOn(port) {
  const inode = read('/proc/net/tcp').split('\n').slice(1).map((l) => l.trim().split(/\s+/))
    .find((f) => f.length >= 10 && parseInt(f[3], 16) === TCP_LISTEN && address(f[1]).port === port)?.[9];
  if (!inode) return 0;
  for (const n of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    let fds = [];
    try { fds = fs.readdirSync(`/proc/${n}/fd`); } catch (_) { continue; }
    for (const fd of fds) {
      try { if (fs.readlinkSync(`/proc/${n}/fd/${fd}`) === `socket:[${inode}]`) return Number(n); } catch (_) { /* gone */ }
    }
  }
  return 0;
}

// roots: the processes of the run (each with every process below it); strict: those that keep
// to the strict rule; groupsBefore: multicastGroups() before the run (a group joined since is a
// fault). Every process named, root or strict, must be there: a check of nothing, or of a
// process that has gone, throws instead of passing.
export function loopbackFaults({ roots, strict = [], groupsBefore }) {
  if (!roots || !roots.length) throw new Error('no processes named to check');
  const faults = [];
  const seen = new Set();
  for (const root of roots) {
    for (const p of processTree(root)) {
      if (seen.has(p.pid)) continue;
      seen.add(p.pid);
      let sockets;
      try {
        sockets = socketsOf(p.pid);
      } catch (e) {
        // A child may end while it is looked at; the processes named must be there to be seen.
        if (roots.includes(p.pid) || strict.includes(p.pid)) throw new Error(`the sockets of ${p.comm} (${p.pid}) cannot be read: ${e.message}`);
        continue;
      }
      const rule = strict.includes(p.pid) ? 'strict' : /^(chromium|chrome)/.test(p.comm) ? 'browser' : '';
      for (const s of sockets) {
        const fault = faultOf(s, rule);
        if (fault) faults.push(`${p.comm} (${p.pid}) ${fault}`);
      }
    }
  }
  for (const pid of strict) if (!seen.has(pid)) throw new Error(`process ${pid} is not among the processes of the run`);
  if (groupsBefore) {
    for (const g of multicastGroups()) if (!groupsBefore.has(g)) faults.push(`multicast group ${g} joined during the run`);
  }
  return faults;
}

export function assertOnLoopback(run) {
  const faults = loopbackFaults(run);
  if (faults.length) throw new Error(`off loopback during the run:\n  ${faults.join('\n  ')}`);
}
