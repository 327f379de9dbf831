'use strict';
// The reference hub: a small local web server that serves the Ombrel page and
// does its native work through orvane-audio-engine, one engine process per
// request. Node only, no dependencies.
//
// Contract with the desktop shell: listens on 127.0.0.1:8444 by itself,
// serves its page at "/", and ends shortly after "POST /api/shutdown".
// Environment: ORVANE_AUDIO_ENGINE_BIN (the engine), ORVANE_WEB_DIR (page
// assets), ORVANE_DATA_DIR (data; default $XDG_DATA_HOME/Kalvun, that is
// ~/.local/share/Kalvun), ORVANE_PROJECT_ROOT (its own directory), and from
// the shell that starts it ORVANE_HUB_SECRET (the session's secret),
// ORVANE_HUB_LIFELINE_FD (a pipe whose end means the shell has ended) and
// ORVANE_HUB_LOG (the file its standard output goes to, rotated by size).
//
// Who may drive it: every /api request must carry the session's secret in the
// cookie SECRET_COOKIE; the shell adds it to the requests of its window,
// which it passes on itself over connections it has checked, and the secret
// is also in the 0600 file "hub-secret" of the data directory for the user's
// own tools. Any request whose Host is not this hub's address (DNS
// rebinding), whose Origin or Referer is not the hub's own, that a browser
// marks as made for another origin (Sec-Fetch-Site), or whose POST carries
// anything but JSON is refused with 403 before any engine is started. The
// Origin and Sec-Fetch-Site checks are what stop a page on another port of
// 127.0.0.1: that page is the same site, so browsers send it the user's
// cookies of this host.
//
// What nobody may do: fill the disk through the log (refusals are logged once
// per kind and peer a minute, the log is rotated by size, and a failed write
// loses the line, never the hub), hold the hub's descriptors with idle
// connections (a request must arrive whole within seconds, and connections
// that have not shown the secret are capped, the oldest closed first), or
// leave anything of the page in a cache (every answer is "no-store").

const http = require('http');
const fs = require('fs');
const util = require('util');
const os = require('os');
const net = require('net');
const path = require('path');
const crypto = require('crypto');
const { spawn } = require('child_process');

const HOST = '127.0.0.1';
const PORT = 8444;
const VIRTUAL_MIC_UID = 'com.orvaneworks.virtualmic';
// One-shot engine commands that take longer than this are killed, and a
// streaming command has this long to report READY. Tests shorten them.
const ENGINE_TIMEOUT_MS = Number(process.env.ORVANE_HUB_ENGINE_TIMEOUT_MS) || 8000;
const READY_TIMEOUT_MS = Number(process.env.ORVANE_HUB_READY_TIMEOUT_MS) || 5000;

// ---- log --------------------------------------------------------------------

// The log is standard output. When the shell names the file behind it
// (ORVANE_HUB_LOG), a log that grows beyond LOG_ROTATION_BYTES becomes
// "<log>.1" (replacing the one before) and the hub goes on in a fresh file.
// A write that fails (a full disk, a closed output) loses its line and
// nothing else.
const LOG_ROTATION_BYTES = Number(process.env.ORVANE_HUB_LOG_ROTATION_BYTES) || 5 * 1024 * 1024;
const logFile = process.env.ORVANE_HUB_LOG || null;
delete process.env.ORVANE_HUB_LOG;
delete process.env.ORVANE_HUB_LOG_ROTATION_BYTES;
let logFd = 1;
let logSize = 0;
if (logFile) {
  try {
    logSize = fs.fstatSync(1).size;
  } catch { /* not a file after all: never rotated */ }
}
// Standard streams that fail must not raise an uncaught error either.
process.stdout.on('error', () => {});
process.stderr.on('error', () => {});

function rotateLog() {
  try {
    fs.renameSync(logFile, logFile + '.1');
    const fresh = fs.openSync(logFile, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_APPEND, 0o600);
    if (logFd !== 1) fs.closeSync(logFd);
    logFd = fresh;
    logSize = 0;
  } catch {
    // Nowhere to rotate to (a full disk, a removed folder): keep writing
    // where we are, and try again after as much again.
    logSize = 0;
  }
}

function log(...parts) {
  const line = util.format(new Date().toISOString(), ...parts) + '\n';
  try {
    logSize += fs.writeSync(logFd, line);
  } catch { /* the line is lost; the hub goes on */ }
  if (logFile && logSize > LOG_ROTATION_BYTES) rotateLog();
}

// Lines that anyone can cause (refused requests, closed connections) are
// written once per kind and peer in a window; the ones held back are counted
// and their number is written when the window is over.
const NOTE_WINDOW_MS = Number(process.env.ORVANE_HUB_NOTE_WINDOW_MS) || 60 * 1000;
const MAX_NOTE_KINDS = 200;
const notes = new Map();  // line -> { count }
let notesDropped = 0;

// `line` is both the text and the kind: callers keep what varies freely
// (paths, addresses of no interest) out of it.
function noteOncePerWindow(line) {
  const held = notes.get(line);
  if (held) {
    held.count++;
    return;
  }
  if (notes.size >= MAX_NOTE_KINDS) {
    if (notesDropped++ === 0) log('too many kinds of refusal at once; the rest go unlogged for a while');
    return;
  }
  log(line);
  const entry = { count: 0 };
  notes.set(line, entry);
  setTimeout(() => {
    notes.delete(line);
    if (notes.size === 0) notesDropped = 0;
    if (entry.count > 0) log(`${entry.count} more: ${line} (within ${NOTE_WINDOW_MS / 1000} s)`);
  }, NOTE_WINDOW_MS).unref();
}

function findEngine() {
  const fromEnv = process.env.ORVANE_AUDIO_ENGINE_BIN;
  if (fromEnv) return fromEnv;
  // Development checkout: the engine of a build tree beside the hub.
  const root = path.resolve(__dirname, '..', '..', '..');
  const candidates = ['build', 'build-shell', 'build-engine'].flatMap((dir) => [
    path.join(root, dir, 'bundle', 'apps', 'OrvaneAudio.app', 'Contents', 'Resources', 'bin', 'orvane-audio-engine'),
    path.join(root, dir, 'engine', 'orvane-audio-engine'),
  ]);
  return candidates.find((candidate) => {
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return true;
    } catch {
      return false;
    }
  }) || null;
}

const engineBin = findEngine();
const webDir = process.env.ORVANE_WEB_DIR || path.resolve(__dirname, '..', '..', 'web');
// The XDG data folder stands for the application-support folder of the
// desktop the hub was first written for.
const dataDir = process.env.ORVANE_DATA_DIR ||
  path.join(process.env.XDG_DATA_HOME && path.isAbsolute(process.env.XDG_DATA_HOME)
    ? process.env.XDG_DATA_HOME : path.join(os.homedir(), '.local', 'share'), 'Kalvun');
const children = new Set();

// ---- who may ask ----------------------------------------------------------

const SECRET_COOKIE = 'ombrel_hub_session';
const SECRET_FILE = 'hub-secret';
const ALLOWED_HOSTS = new Set([`127.0.0.1:${PORT}`, `localhost:${PORT}`]);
const ALLOWED_ORIGINS = new Set([`http://127.0.0.1:${PORT}`, `http://localhost:${PORT}`]);

// The secret the shell handed over, or a fresh one. Taken out of the
// environment so that no engine process inherits it.
function sessionSecret() {
  const handed = process.env.ORVANE_HUB_SECRET || '';
  delete process.env.ORVANE_HUB_SECRET;
  if (/^[0-9a-f]{32,128}$/.test(handed)) return handed;
  if (handed) log('the handed secret is malformed; using a fresh one');
  return crypto.randomBytes(32).toString('hex');
}

// Writes the secret to <data>/hub-secret, readable by the user alone. The
// file is made new (never opened through a planted link) and renamed into
// place, so a reader sees the old secret or the new one, whole.
function publishSecret(secret) {
  const temporary = path.join(dataDir, `.${SECRET_FILE}.${process.pid}`);
  try {
    fs.mkdirSync(dataDir, { recursive: true, mode: 0o700 });
    // A folder made open by an earlier version is closed to others.
    const folder = fs.statSync(dataDir);
    if (folder.uid === process.getuid() && (folder.mode & 0o077) !== 0) fs.chmodSync(dataDir, 0o700);
    fs.writeFileSync(temporary, secret + '\n', { flag: 'wx', mode: 0o600 });
    fs.renameSync(temporary, path.join(dataDir, SECRET_FILE));
  } catch (err) {
    log('cannot write the session secret:', err.message);
    try { fs.unlinkSync(temporary); } catch { /* never made */ }
  }
}

const secret = sessionSecret();
const secretBytes = Buffer.from(secret);

// Every value of the cookie `name`: a page of the same host can add cookies
// of that name (for a path of its choosing, sent first), which must not hide
// the real one.
function cookieValues(header, name) {
  const values = [];
  for (const part of (header || '').split(';')) {
    const eq = part.indexOf('=');
    if (eq > 0 && part.slice(0, eq).trim() === name) values.push(part.slice(eq + 1).trim());
  }
  return values;
}

function carriesSecret(req) {
  return cookieValues(req.headers.cookie, SECRET_COOKIE).some((value) => {
    const offered = Buffer.from(value);
    return offered.length === secretBytes.length && crypto.timingSafeEqual(offered, secretBytes);
  });
}

function originOf(url) {
  try {
    return new URL(url).origin.toLowerCase();
  } catch {
    return null;
  }
}

// Why a request is refused, or null when it may go on. `api`: the request is
// for /api, which needs the secret.
function refusal(req, api) {
  if (!ALLOWED_HOSTS.has((req.headers.host || '').toLowerCase())) return 'foreign Host';
  const origin = req.headers.origin;
  if (origin !== undefined && !ALLOWED_ORIGINS.has(origin.toLowerCase())) return 'foreign Origin';
  const referer = req.headers.referer;
  if (referer !== undefined && !ALLOWED_ORIGINS.has(originOf(referer))) return 'foreign Referer';
  // Browsers say for whom they make a request. The user's own tools say
  // nothing; a user's visit to the page in a browser is "none".
  const site = req.headers['sec-fetch-site'];
  if (site !== undefined && site !== 'same-origin' && (api || site !== 'none')) return 'request of another origin';
  if (!api) return null;
  if (!carriesSecret(req)) return 'no session secret';
  if (req.method === 'POST') {
    // A body, or a declared type, must be JSON: the cross-site "simple"
    // types (text/plain, forms) never are.
    const type = (req.headers['content-type'] || '').split(';')[0].trim().toLowerCase();
    const hasBody = req.headers['transfer-encoding'] !== undefined || Number(req.headers['content-length'] || 0) > 0;
    if ((hasBody || type) && type !== 'application/json') return 'body not JSON';
  }
  return null;
}

// A hub the shell started ends with the shell, however the shell ends: the
// shell holds the only write end of this pipe, which closes with its process.
function watchLifeline() {
  const fd = Number(process.env.ORVANE_HUB_LIFELINE_FD);
  delete process.env.ORVANE_HUB_LIFELINE_FD;
  if (!Number.isInteger(fd) || fd < 3) return;
  // Only a pipe is a lifeline: a launcher in between (a shell, pnpm) that did
  // not pass the descriptor on leaves that number free or holding something
  // else, which must neither be read nor taken for the shell's end.
  let lifeline;
  try {
    if (!fs.fstatSync(fd).isFIFO()) throw new Error(`descriptor ${fd} is not a pipe`);
    lifeline = new net.Socket({ fd, readable: true, writable: false });
  } catch (err) {
    log('cannot watch the shell:', err.message);
    return;
  }
  lifeline.on('data', () => {});
  lifeline.on('end', () => shutdown('the shell ended'));
  lifeline.on('error', () => shutdown('the shell ended'));
  lifeline.resume();
}

// ---- engine ---------------------------------------------------------------

// The engine's line when no desktop services daemon answers, and the page's
// words for it.
const DESKTOP_SERVICES_ABSENT = /^desktop services not running/m;
const DESKTOP_SERVICES_ABSENT_MESSAGE = '桌面服务未运行，无法输入文字。请重新打开 Ombrel。';

// Turns an engine outcome into a message for the page (Chinese), or null.
function describeFailure(command, code, signal, stderr) {
  const text = stderr.trim();
  // No daemon for the clipboard and keys: the permission the engine then
  // reports missing is not the cause.
  if (command === 'type-text' && DESKTOP_SERVICES_ABSENT.test(text)) return DESKTOP_SERVICES_ABSENT_MESSAGE;
  if (/not available in this build/.test(text)) return `此版本的引擎尚未提供“${command}”功能。`;
  const known = {
    ACCESSIBILITY_DENIED: '没有辅助功能权限，无法输入文字。',
    EMPTY_TEXT: '文字为空，没有可输入的内容。',
    'CGEvent Cmd+V failed': '无法发送粘贴按键。',
    PASTE_NOT_TAKEN: '应用程序没有及时接收文字。它可能正忙，稍后仍会粘贴，之后剪贴板会恢复原样：请先不要手动粘贴。若文字一直没有出现，它仍在剪贴板上。',
    MEDIAREMOTE_UNAVAILABLE: '系统的媒体服务不可用。',
    MEDIAREMOTE_PAUSE_FAILED: '系统拒绝了暂停媒体的请求。',
    'Missing --device-uid': '缺少设备标识。',
  };
  for (const [line, message] of Object.entries(known)) {
    if (text.split('\n').includes(line)) return message;
  }
  if (signal) return `引擎被信号 ${signal} 终止。`;
  if (code !== 0) return `引擎执行“${command}”失败（退出码 ${code}）${text ? '：' + text : '。'}`;
  return null;
}

function startEngine(args) {
  if (!engineBin) return { error: '找不到音频引擎（未设置 ORVANE_AUDIO_ENGINE_BIN）。' };
  let child;
  try {
    child = spawn(engineBin, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  } catch (err) {
    return { error: `无法启动音频引擎：${err.message}` };
  }
  children.add(child);
  child.on('exit', () => children.delete(child));
  // A stream closed under us (the engine exited first) must not bring the hub down.
  child.stdin.on('error', () => {});
  return { child };
}

// Runs one engine command to its end. Resolves with
// { ok, code, stdout, stderr, message } and never rejects; a command that
// overruns ENGINE_TIMEOUT_MS is killed and reported as such.
function runEngine(args, input) {
  return new Promise((resolve) => {
    const { child, error } = startEngine(args);
    if (error) {
      resolve({ ok: false, code: null, stdout: '', stderr: '', message: error });
      return;
    }
    let stdout = '';
    let stderr = '';
    let timedOut = false;
    let spawnError = null;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, ENGINE_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => { stdout += chunk; });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', (err) => { spawnError = err; });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      let message = null;
      if (spawnError) message = `无法启动音频引擎：${spawnError.message}`;
      else if (timedOut) message = `音频引擎在 ${ENGINE_TIMEOUT_MS / 1000} 秒内没有完成“${args[0]}”，已终止。`;
      else message = describeFailure(args[0], code, signal, stderr);
      resolve({ ok: message === null, code, stdout, stderr, message });
    });
    child.stdin.end(input === undefined ? '' : input);
  });
}

// Waits until a streaming engine prints its READY line on standard error.
// Resolves with null when ready, or with a failure message.
function waitForReady(child, command) {
  return new Promise((resolve) => {
    let stderr = '';
    let settled = false;
    const settle = (value) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(value);
    };
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      settle(`音频引擎没有在 ${READY_TIMEOUT_MS / 1000} 秒内就绪（${command}），已终止。`);
    }, READY_TIMEOUT_MS);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      if (stderr.split('\n').some((line) => line.startsWith(`READY ${command}`))) settle(null);
    });
    child.on('error', (err) => settle(`无法启动音频引擎：${err.message}`));
    child.on('close', (code, signal) => settle(describeFailure(command, code, signal, stderr) || `引擎意外结束（${command}）。`));
  });
}

function sinePcm(frequency, seconds, rate) {
  const frames = Math.round(seconds * rate);
  const pcm = Buffer.alloc(frames * 2);
  for (let i = 0; i < frames; i++) {
    // A short fade at both ends keeps the tone free of clicks.
    const fade = Math.min(1, i / (rate * 0.02), (frames - i) / (rate * 0.02));
    pcm.writeInt16LE(Math.round(Math.sin((2 * Math.PI * frequency * i) / rate) * 0.3 * 32767 * fade), i * 2);
  }
  return pcm;
}

async function playTestTone(seconds, frequency) {
  const rate = 48000;
  const { child, error } = startEngine(['play-mic', '--device-uid', VIRTUAL_MIC_UID, '--rate', String(rate), '--channels', '1']);
  if (error) return { ok: false, message: error };
  const failure = await waitForReady(child, 'play-mic');
  if (failure) {
    child.kill('SIGKILL');
    return { ok: false, message: failure };
  }
  // Fed against the clock, 20 ms at a time and 100 ms ahead of real time:
  // the engine keeps at most 250 ms, and pads with silence whatever has not
  // arrived when it is due, so a timer that fires late (a busy machine) must
  // not leave it waiting. Sleeping a chunk's length after each write instead
  // falls a little further behind at every chunk, a gap each time.
  const pcm = sinePcm(frequency, seconds, rate);
  const bytesPerMs = (rate * 2) / 1000;
  const chunk = 20 * bytesPerMs;
  const leadMs = 100;
  const start = performance.now();
  for (let offset = 0; offset < pcm.length && child.exitCode === null; offset += chunk) {
    child.stdin.write(pcm.subarray(offset, offset + chunk));
    const due = start + (offset + chunk) / bytesPerMs - leadMs;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((r) => setTimeout(r, wait));
  }
  // play-mic stops at once when its input ends, dropping what it still
  // holds: the input ends once the whole tone has played (its end, plus the
  // engine's 30 ms of queue buffers and a margin).
  const played = start + pcm.length / bytesPerMs + 30 + 50 - performance.now();
  if (played > 0 && child.exitCode === null) await new Promise((r) => setTimeout(r, played));
  child.stdin.end();
  const exited = await new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve(true);
    const timer = setTimeout(() => resolve(false), 3000);
    child.on('close', () => { clearTimeout(timer); resolve(true); });
  });
  if (!exited) {
    child.kill('SIGKILL');
    return { ok: false, message: '音频引擎在输入结束后没有退出，已终止。' };
  }
  if (child.exitCode !== 0) return { ok: false, message: describeFailure('play-mic', child.exitCode, child.signalCode, '') };
  return { ok: true, message: `已向虚拟麦克风播放 ${seconds} 秒 ${frequency} Hz 测试音。` };
}

// ---- level meter (server-sent events) -------------------------------------

function meterArgs(source, uid) {
  if (source === 'system') return ['capture-system', '--rate', '48000', '--channels', '1', '--exclude-pid', String(process.pid)];
  const args = ['capture-device', '--rate', '48000', '--channels', '1'];
  if (uid) args.push('--device-uid', uid);
  return args;
}

function streamMeter(req, res, query) {
  const source = query.get('source') === 'system' ? 'system' : 'device';
  const uid = query.get('uid') || '';
  res.writeHead(200, { 'Content-Type': 'text/event-stream', Connection: 'keep-alive' });
  const send = (event, data) => res.write(`event: ${event}\ndata: ${JSON.stringify(data)}\n\n`);
  let current = null;
  let closed = false;
  let restarts = 0;

  const start = () => {
    const args = meterArgs(source, uid);
    const { child, error } = startEngine(args);
    if (error) {
      send('failure', { message: error });
      res.end();
      return;
    }
    current = child;
    child.stdin.end();
    let stderr = '';
    let ready = false;
    let pending = Buffer.alloc(0);
    let sumSquares = 0;
    let samples = 0;
    let peak = 0;
    const readyTimer = setTimeout(() => {
      if (!ready) {
        send('failure', { message: `音频引擎没有在 ${READY_TIMEOUT_MS / 1000} 秒内开始采集，已终止。` });
        child.kill('SIGKILL');
      }
    }, READY_TIMEOUT_MS);
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      if (!ready && /^READY /m.test(stderr)) {
        ready = true;
        clearTimeout(readyTimer);
        send('ready', { line: stderr.split('\n').find((l) => l.startsWith('READY ')) });
      }
    });
    child.stdout.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      const whole = pending.length - (pending.length % 2);
      for (let i = 0; i < whole; i += 2) {
        const v = pending.readInt16LE(i) / 32768;
        sumSquares += v * v;
        peak = Math.max(peak, Math.abs(v));
        samples++;
      }
      pending = pending.subarray(whole);
      if (samples >= 4800) {
        send('level', { rms: Math.sqrt(sumSquares / samples), peak });
        sumSquares = 0;
        samples = 0;
        peak = 0;
      }
    });
    child.on('close', (code, signal) => {
      clearTimeout(readyTimer);
      current = null;
      if (closed) return;
      if (source === 'system' && code === 3 && /RESTART_NEEDED/.test(stderr) && restarts < 5) {
        restarts++;
        send('restart', { reason: stderr.trim() });
        start();
        return;
      }
      send('failure', { message: describeFailure(args[0], code, signal, stderr) || '采集已结束。' });
      res.end();
    });
  };

  req.on('close', () => {
    closed = true;
    if (current) current.kill('SIGTERM');
  });
  start();
}

// ---- HTTP -----------------------------------------------------------------

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.txt': 'text/plain; charset=utf-8',
};

function sendJson(res, status, body) {
  const text = JSON.stringify(body);
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8', 'Content-Length': Buffer.byteLength(text) });
  res.end(text);
}

function readBody(req, limit = 64 * 1024) {
  return new Promise((resolve) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > limit) req.destroy();
    });
    req.on('end', () => {
      try {
        resolve(body ? JSON.parse(body) : {});
      } catch {
        resolve({});
      }
    });
    req.on('error', () => resolve({}));
    // An oversized body is cut off; the request then closes without 'end'.
    req.on('close', () => resolve({}));
  });
}

function serveStatic(res, pathname) {
  const relative = pathname === '/' ? 'index.html' : decodeURIComponent(pathname.slice(1));
  const file = path.resolve(webDir, relative);
  // Only files inside the web directory are served.
  if (file !== webDir && !file.startsWith(webDir + path.sep)) {
    res.writeHead(404).end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }).end('未找到');
      return;
    }
    res.writeHead(200, { 'Content-Type': MIME[path.extname(file)] || 'application/octet-stream', 'Content-Length': data.length });
    res.end(data);
  });
}

let shuttingDown = false;
function shutdown(reason) {
  if (shuttingDown) return;
  shuttingDown = true;
  log('shutting down:', reason);
  for (const child of children) child.kill('SIGTERM');
  server.close();
  // Open keep-alive and event-stream connections would hold close() up; the
  // contract is to be gone well within 0.8 s.
  if (server.closeAllConnections) server.closeAllConnections();
  setTimeout(() => process.exit(0), 50).unref();
}

// A request has this long to arrive whole, from the connection's start;
// the server looks at its connections this often.
const HEADERS_TIMEOUT_MS = Number(process.env.ORVANE_HUB_HEADERS_TIMEOUT_MS) || 4000;
const REQUEST_TIMEOUT_MS = Number(process.env.ORVANE_HUB_REQUEST_TIMEOUT_MS) || 10000;
// Connections that have not (yet) carried the secret: at most this many are
// kept, the oldest closed for a new one, so that thousands held open by
// someone else leave room for the page's.
const MAX_ANONYMOUS_CONNECTIONS = Number(process.env.ORVANE_HUB_MAX_ANONYMOUS_CONNECTIONS) || 256;
const anonymousConnections = new Set();  // in the order they came
const KNOWN_ROUTES = new Set(['GET /', 'HEAD /', 'GET /app.js', 'GET /style.css', 'POST /api/shutdown', 'GET /api/status',
  'GET /api/devices', 'POST /api/default-input', 'POST /api/test-tone', 'GET /api/meter', 'POST /api/type-text',
  'POST /api/pause-media', 'GET /api/accessibility']);

const server = http.createServer({
  headersTimeout: HEADERS_TIMEOUT_MS,
  requestTimeout: REQUEST_TIMEOUT_MS,
  connectionsCheckingInterval: Math.min(1000, HEADERS_TIMEOUT_MS),
}, async (req, res) => {
  // Nothing of the page or of an answer is kept by any cache.
  res.setHeader('Cache-Control', 'no-store');
  // Only a path of this host: URL reads "//x/api/status" or "/\x/api/status"
  // as another host's /api/status, so a check made on the path as sent would
  // not be about the route served.
  let url;
  try {
    if (!req.url.startsWith('/') || req.url.startsWith('//') || req.url.includes('\\')) throw new Error();
    url = new URL(req.url, `http://${HOST}:${PORT}`);
  } catch {
    return sendJson(res, 400, { ok: false, message: '无效的请求。' });
  }
  const route = `${req.method} ${url.pathname}`;
  const refused = refusal(req, url.pathname.startsWith('/api/'));
  if (refused) {
    const peer = req.socket.remoteAddress || 'unknown peer';
    const kind = KNOWN_ROUTES.has(route) ? route : `${req.method.slice(0, 16)} (another path)`;
    noteOncePerWindow(`refused ${kind}: ${refused} (from ${peer})`);
    return sendJson(res, 403, { ok: false, message: '本地服务拒绝了这个请求：它不是来自 Ombrel 自己的窗口。' });
  }
  if (carriesSecret(req)) anonymousConnections.delete(req.socket);
  log('request', route);
  try {
    switch (route) {
      case 'POST /api/shutdown':
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': 11, Connection: 'close' });
        res.end('{"ok":true}', () => shutdown('requested'));
        return;
      case 'GET /api/status':
        return sendJson(res, 200, { engine: engineBin, dataDir, pid: process.pid });
      case 'GET /api/devices': {
        const list = await runEngine(['list-devices']);
        if (!list.ok) return sendJson(res, 200, { ok: false, message: list.message, devices: [] });
        // An empty list from an engine that reached no audio server is not "no devices".
        if (/^audio service not running/m.test(list.stderr)) {
          return sendJson(res, 200, { ok: false, message: '音频服务未运行。', devices: [] });
        }
        let devices;
        try {
          devices = JSON.parse(list.stdout);
        } catch {
          return sendJson(res, 200, { ok: false, message: '引擎返回的设备列表无法解析。', devices: [] });
        }
        const def = await runEngine(['get-default-input']);
        return sendJson(res, 200, { ok: true, devices, defaultInput: def.ok ? def.stdout.trim() : null, message: def.message });
      }
      case 'POST /api/default-input': {
        const body = await readBody(req);
        if (typeof body.uid !== 'string' || body.uid === '') return sendJson(res, 400, { ok: false, message: '请选择一个设备。' });
        const result = await runEngine(['set-default-input', '--device-uid', body.uid]);
        return sendJson(res, 200, { ok: result.ok, message: result.ok ? `已将默认输入设为 ${body.uid}。` : result.message });
      }
      case 'POST /api/test-tone': {
        const body = await readBody(req);
        const seconds = Math.min(Math.max(Number(body.seconds) || 2, 0.2), 10);
        const frequency = Math.min(Math.max(Number(body.frequency) || 440, 50), 4000);
        return sendJson(res, 200, await playTestTone(seconds, frequency));
      }
      case 'GET /api/meter':
        return streamMeter(req, res, url.searchParams);
      case 'POST /api/type-text': {
        const body = await readBody(req);
        const text = typeof body.text === 'string' ? body.text : '';
        const mode = typeof body.sendMode === 'string' && body.sendMode ? body.sendMode : 'enter';
        const result = await runEngine(['type-text', '--send-mode', mode], text);
        return sendJson(res, 200, { ok: result.ok, message: result.ok ? '文字已输入到当前应用。' : result.message });
      }
      case 'POST /api/pause-media': {
        const result = await runEngine(['pause-media']);
        // "OK" means the media service took the pause command; it says the
        // same when nothing was playing, so the page says no more than that.
        return sendJson(res, 200, { ok: result.ok, message: result.ok ? '已请求暂停播放。' : result.message });
      }
      case 'GET /api/accessibility': {
        const result = await runEngine(['check-accessibility']);
        let granted = null;
        try {
          granted = JSON.parse(result.stdout).granted === true;
        } catch { /* reported below */ }
        if (granted === false && DESKTOP_SERVICES_ABSENT.test(result.stderr)) {
          return sendJson(res, 200, { ok: false, granted, message: '桌面服务未运行，无法检查辅助功能权限。请重新打开 Ombrel。' });
        }
        return sendJson(res, 200, { ok: result.ok && granted !== null, granted, message: result.message });
      }
      default:
        if ((req.method === 'GET' || req.method === 'HEAD') && !url.pathname.startsWith('/api/')) {
          return serveStatic(res, url.pathname);
        }
        return sendJson(res, 404, { ok: false, message: '未知的请求。' });
    }
  } catch (err) {
    log('request failed:', route, err);
    if (!res.headersSent) sendJson(res, 500, { ok: false, message: `内部错误：${err.message}` });
    else res.end();
  }
});

server.on('connection', (socket) => {
  anonymousConnections.add(socket);
  socket.on('close', () => anonymousConnections.delete(socket));
  while (anonymousConnections.size > MAX_ANONYMOUS_CONNECTIONS) {
    const oldest = anonymousConnections.values().next().value;
    anonymousConnections.delete(oldest);
    oldest.destroy();
    noteOncePerWindow(`closed the oldest connection without the secret: more than ${MAX_ANONYMOUS_CONNECTIONS} open`);
  }
});
// Malformed requests and timed-out ones end their connection without a line
// each (Node answers 400 or 408 where it still can).
server.on('clientError', (err, socket) => {
  noteOncePerWindow(`connection closed: ${err.code || 'malformed request'}`);
  if (socket.writable && !socket.writableEnded) {
    const status = err.code === 'ERR_HTTP_REQUEST_TIMEOUT' ? '408 Request Timeout' : '400 Bad Request';
    socket.end(`HTTP/1.1 ${status}\r\nConnection: close\r\nCache-Control: no-store\r\nContent-Length: 0\r\n\r\n`);
  }
  socket.destroy();
});

server.on('error', (err) => {
  log('server error:', err.message);
  process.exit(1);
});
publishSecret(secret);
watchLifeline();
server.listen(PORT, HOST, () => log(`Ombrel hub listening on http://${HOST}:${PORT}/ (engine: ${engineBin || 'none'})`));

process.on('SIGTERM', () => shutdown('SIGTERM'));
process.on('SIGINT', () => shutdown('SIGINT'));
