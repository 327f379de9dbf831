'use strict';
// The Ombrel page: talks to the hub's /api routes, and to the desktop shell
// through the "kalvunTheme" script message when it runs inside it.

const $ = (id) => document.getElementById(id);

// Messages show in one fixed place over the page, so they never move the
// controls under the pointer, and each goes away by itself.
const MESSAGE_SECONDS = 6;
const ERROR_MESSAGE_SECONDS = 10;
const MAX_MESSAGES = 4;
function showMessage(text, isError) {
  const box = document.createElement('div');
  box.className = 'message' + (isError ? ' error' : '');
  box.setAttribute('role', isError ? 'alert' : 'status');
  box.textContent = text;
  $('messages').prepend(box);
  while ($('messages').children.length > MAX_MESSAGES) $('messages').lastChild.remove();
  setTimeout(() => box.remove(), (isError ? ERROR_MESSAGE_SECONDS : MESSAGE_SECONDS) * 1000);
}

// The desktop shell calls this once a file the page offered has been saved.
window.ombrelFileSaved = (path) => showMessage(`已保存到：${path}`, false);

async function api(method, path, body) {
  try {
    const response = await fetch(path, {
      method,
      headers: body ? { 'Content-Type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    return await response.json();
  } catch (err) {
    return { ok: false, message: `无法连接到本地服务：${err.message}` };
  }
}

function report(result) {
  if (result.message) showMessage(result.message, !result.ok);
}

// ---- devices ----
async function refreshDevices() {
  const result = await api('GET', '/api/devices');
  const body = $('device-table').querySelector('tbody');
  body.textContent = '';
  $('input-select').textContent = '';
  if (!result.ok) {
    report(result);
    return;
  }
  for (const device of result.devices) {
    const row = document.createElement('tr');
    const defaults = [device.isDefaultInput ? '输入' : '', device.isDefaultOutput ? '输出' : ''].filter(Boolean).join('、');
    for (const value of [device.name, device.inputChannels, device.outputChannels, device.sampleRate, defaults]) {
      const cell = document.createElement('td');
      cell.textContent = String(value);
      row.append(cell);
    }
    body.append(row);
    if (device.inputChannels > 0) {
      const option = new Option(device.name, device.uid, false, device.uid === result.defaultInput);
      $('input-select').append(option);
    }
  }
  if (result.devices.length === 0) showMessage('没有找到音频设备。', false);
}

$('refresh-devices').addEventListener('click', refreshDevices);
$('set-default-input').addEventListener('click', async () => {
  report(await api('POST', '/api/default-input', { uid: $('input-select').value }));
  refreshDevices();
});

// ---- test tone ----
$('play-tone').addEventListener('click', async () => {
  $('play-tone').disabled = true;
  report(await api('POST', '/api/test-tone', { frequency: Number($('tone-frequency').value), seconds: Number($('tone-seconds').value) }));
  $('play-tone').disabled = false;
});

// ---- level meter ----
let meter = null;
function stopMeter(status) {
  if (meter) meter.close();
  meter = null;
  $('meter-start').disabled = false;
  $('meter-stop').disabled = true;
  $('meter-bar').style.width = '0';
  $('meter-status').textContent = status || '未在采集。';
}
$('meter-start').addEventListener('click', () => {
  const source = $('meter-source').value;
  const params = new URLSearchParams({ source });
  if (source === 'device' && $('input-select').value) params.set('uid', $('input-select').value);
  meter = new EventSource('/api/meter?' + params);
  $('meter-start').disabled = true;
  $('meter-stop').disabled = false;
  $('meter-status').textContent = '正在启动采集……';
  meter.addEventListener('ready', () => { $('meter-status').textContent = '正在采集。'; });
  meter.addEventListener('restart', () => { $('meter-status').textContent = '系统音频已变化，正在重新采集……'; });
  meter.addEventListener('level', (event) => {
    const { rms } = JSON.parse(event.data);
    const db = 20 * Math.log10(Math.max(rms, 1e-5));
    $('meter-bar').style.width = `${Math.max(0, Math.min(100, (db + 60) / 60 * 100))}%`;
  });
  meter.addEventListener('failure', (event) => {
    const { message } = JSON.parse(event.data);
    showMessage(message, true);
    stopMeter('采集已停止。');
  });
  meter.onerror = () => { if (meter && meter.readyState === EventSource.CLOSED) stopMeter('采集已停止。'); };
});
$('meter-stop').addEventListener('click', () => stopMeter());

// ---- text, media, accessibility ----
// Typing goes to whatever application has the focus when the engine runs,
// so the button first counts down to give the user time to switch to it. The
// button gives up the focus and stays disabled until the answer is in: the
// Return that "paste and press Return" sends can never land on it and send
// again.
const SEND_DELAY_SECONDS = 3;
let sendingText = false;
$('send-text').addEventListener('click', async () => {
  if (sendingText) return;
  sendingText = true;
  const button = $('send-text');
  const label = button.textContent;
  button.disabled = true;
  button.blur();
  try {
    for (let left = SEND_DELAY_SECONDS; left > 0; left--) {
      button.textContent = `${left} 秒后发送……`;
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
    button.textContent = '正在发送……';
    report(await api('POST', '/api/type-text', { text: $('type-text').value, sendMode: $('send-mode').value }));
  } finally {
    button.textContent = label;
    button.disabled = false;
    sendingText = false;
  }
});
$('pause-media').addEventListener('click', async () => report(await api('POST', '/api/pause-media')));
$('check-accessibility').addEventListener('click', async () => {
  const result = await api('GET', '/api/accessibility');
  if (!result.ok) report(result);
  else showMessage(result.granted ? '已获得辅助功能权限。' : '尚未获得辅助功能权限。', false);
});

// ---- theme ----
// The page keeps its own theme and tells the shell, which matches the window
// around it: "light", "dark", or anything else for the system's appearance.
function applyTheme(choice) {
  document.documentElement.dataset.theme = choice;
  for (const button of document.querySelectorAll('[data-theme-choice]')) {
    button.classList.toggle('active', button.dataset.themeChoice === choice);
  }
  try {
    localStorage.setItem('kalvun-theme', choice);
  } catch { /* storage may be unavailable */ }
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.kalvunTheme;
  if (handler) handler.postMessage(choice);
}
for (const button of document.querySelectorAll('[data-theme-choice]')) {
  button.addEventListener('click', () => applyTheme(button.dataset.themeChoice));
}

// ---- image export ----
function drawExportImage() {
  const canvas = $('export-canvas');
  const context = canvas.getContext('2d');
  const dark = getComputedStyle(document.body).backgroundColor === 'rgb(9, 9, 11)';
  context.fillStyle = dark ? '#1c1c1f' : '#ffffff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.strokeStyle = '#0a84ff';
  context.lineWidth = 3;
  context.beginPath();
  for (let x = 0; x < canvas.width; x++) {
    const y = canvas.height / 2 + Math.sin(x / 12) * 30 * Math.sin(x / canvas.width * Math.PI);
    if (x === 0) context.moveTo(x, y);
    else context.lineTo(x, y);
  }
  context.stroke();
  context.fillStyle = dark ? '#f5f5f7' : '#1d1d1f';
  context.font = '16px sans-serif';
  context.fillText('Ombrel', 12, 24);
  return canvas.toDataURL('image/png');
}
$('export-image').addEventListener('click', () => {
  const link = document.createElement('a');
  link.href = drawExportImage();
  link.download = 'kalvun-export.png';
  document.body.append(link);
  link.click();
  link.remove();
});
// A navigation to the data URL itself; the shell turns it into a download.
$('open-image-url').addEventListener('click', () => { window.location.href = drawExportImage(); });

// ---- dialogs ----
$('alert-button').addEventListener('click', () => alert('这是一条来自 Ombrel 控制台的提示。'));
$('confirm-button').addEventListener('click', () => {
  $('confirm-result').textContent = confirm('确定要继续吗？') ? '已确认' : '已取消';
});

// ---- about author ----
window.openAboutAuthorModal = function openAboutAuthorModal() {
  $('about-author-modal').hidden = false;
};
$('about-author-close').addEventListener('click', () => { $('about-author-modal').hidden = true; });
$('about-author-link').addEventListener('click', (event) => {
  event.preventDefault();
  window.openAboutAuthorModal();
});

// ---- start ----
(function start() {
  let saved = null;
  try {
    saved = localStorage.getItem('kalvun-theme');
  } catch { /* storage may be unavailable */ }
  if (saved === 'light' || saved === 'dark') applyTheme(saved);
  drawExportImage();
  refreshDevices();
})();
