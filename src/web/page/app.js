// QUARN browser application: fills the six views from the local JSON interface,
// sends what the examiner enters, captures the screen and the microphone with the
// browser's media facilities and follows a packaging run by polling.
// Every text that comes from the server and is drawn as markup goes through esc().

let sessionData = null;
let pollingInterval = null;
let mediaRecorder = null;
let recordedChunks = [];
let previewStream = null;
let isRecording = false;

// The per-launch token of this server; sent with every request next to the cookie.
const QUARN_TOKEN = (function () {
  const meta = document.querySelector('meta[name="quarn-token"]');
  return meta ? meta.getAttribute('content') || '' : '';
})();

function $(id) {
  return document.getElementById(id);
}

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

// ---------------------------------------------------------------- helpers

function esc(value) {
  if (value === undefined || value === null || value === '') return '';
  return String(value)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

async function api(method, path, body) {
  const options = {
    method: method,
    headers: { 'X-Quarn-Token': QUARN_TOKEN },
    credentials: 'same-origin',
  };
  if (body instanceof FormData) {
    options.body = body;
  } else if (body !== undefined && body !== null) {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body);
  }
  const response = await fetch(path, options);
  const data = await response.json();
  if (!response.ok && data && data.error) {
    showToast(data.error, 'error');
    const failure = new Error(data.error);
    failure.fromServer = true;
    throw failure;
  }
  return data;
}

function showToast(message, kind) {
  const toast = document.createElement('div');
  toast.className = 'toast ' + (kind || 'info');
  toast.textContent = message;
  $('toast-container').appendChild(toast);
  setTimeout(function () { toast.remove(); }, 4000);
}

function reportFailure(error) {
  // The server's refusal was already shown by api(); anything else only goes to the console.
  if (!error || !error.fromServer) console.warn(error);
}

function emptyState(text) {
  return '<div class="empty-state">' + esc(text) + '</div>';
}

function base64Part(dataUrl) {
  const text = String(dataUrl || '');
  return text.substring(text.indexOf(',') + 1);
}

function readAsDataURL(blob) {
  return new Promise(function (resolve, reject) {
    const reader = new FileReader();
    reader.onload = function () { resolve(reader.result); };
    reader.onerror = function () { reject(reader.error); };
    reader.readAsDataURL(blob);
  });
}

// A table cell that carries its column heading, shown beside it on narrow screens.
function cell(label, html) {
  return '<td data-label="' + esc(label) + '">' + html + '</td>';
}

function fillSelect(select, firstLabel, entries) {
  const previous = select.value;
  let html = '<option value="">' + esc(firstLabel) + '</option>';
  let found = false;
  entries.forEach(function (entry) {
    if (entry.value === previous) found = true;
    html += '<option value="' + esc(entry.value) + '">' + esc(entry.text) + '</option>';
  });
  select.innerHTML = html;
  select.value = found ? previous : '';
}

// ---------------------------------------------------------------- views

function switchTab(name) {
  document.querySelectorAll('.tab-btn').forEach(function (btn) {
    btn.classList.toggle('active', btn.dataset.tab === name);
  });
  document.querySelectorAll('.tab-panel').forEach(function (panel) {
    panel.classList.toggle('active', panel.id === 'tab-' + name);
  });
  let refresh = null;
  if (name === 'evidence') refresh = refreshEvidence;
  else if (name === 'capture') refresh = refreshCaptures;
  else if (name === 'selectors') refresh = function () { return Promise.all([refreshSelectors(), refreshIndicatorScope()]); };
  else if (name === 'tags') refresh = refreshTags;
  else if (name === 'generate') refresh = refreshGenerate;
  if (refresh) refresh().catch(reportFailure);
}

// ---------------------------------------------------------------- case

async function loadSession() {
  try {
    sessionData = await api('GET', '/api/session');
  } catch (error) {
    reportFailure(error);
    return;
  }
  const c = (sessionData && sessionData.case) || {};
  const text = function (v) { return v === undefined || v === null ? '' : String(v); };
  $('case-number').value = text(c.case_number);
  $('case-name').value = text(c.case_name);
  $('case-examiner').value = text(c.examiner);
  $('case-org').value = text(c.organization);
  $('case-agency').value = text(c.agency);
  $('case-classification').value = text(c.classification) || 'CONFIDENTIAL';
  $('case-description').value = text(c.description);
  $('case-output-dir').value = text(c.output_dir);
  $('gen-output-dir').value = text(c.output_dir);
  showClientLogo(sessionData && sessionData.client_logo);
}

// Shows the client logo chosen for this session's reports ({filename, path} or null).
function showClientLogo(logo) {
  const name = logo ? (logo.filename || String(logo.path || '').split(/[\\/]/).pop()) : '';
  $('case-logo-status').textContent = name ? 'Current logo: ' + name : '';
  $('case-logo-current').hidden = !name;
}

async function saveCase() {
  try {
    await api('POST', '/api/case', {
      case_number: $('case-number').value,
      case_name: $('case-name').value,
      examiner: $('case-examiner').value,
      organization: $('case-org').value,
      agency: $('case-agency').value,
      classification: $('case-classification').value,
      description: $('case-description').value,
      output_dir: $('case-output-dir').value,
    });
    showToast('Case info saved', 'success');
  } catch (error) {
    reportFailure(error);
  }
}

async function uploadClientLogo(file) {
  if (!file) return;
  const form = new FormData();
  form.append('file', file);
  try {
    const result = await api('POST', '/api/case/logo', form);
    if (result && result.success === false) throw new Error(result.error || 'refused');
    const name = (result && result.filename) || file.name;
    showClientLogo({ filename: name, path: result && result.client_logo_path });
    showToast('Client logo set: ' + name, 'success');
  } catch (error) {
    reportFailure(error);
  } finally {
    $('case-logo').value = '';
  }
}

async function removeClientLogo() {
  try {
    await api('POST', '/api/case/logo/remove', {});
    showClientLogo(null);
    showToast('Client logo removed', 'info');
  } catch (error) {
    reportFailure(error);
  }
}

// ---------------------------------------------------------------- evidence

// Sizes as the server writes them: 1024-based units, two decimals.
function formatSize(bytes) {
  let value = Number(bytes) || 0;
  if (value === 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let u = 0;
  while (value >= 1024 && u < units.length - 1) {
    value /= 1024;
    u += 1;
  }
  return value.toFixed(2) + ' ' + units[u];
}

// A bar's width and label; an empty bar has no label at all.
function setProgress(bar, percent) {
  const p = Math.max(0, Math.min(100, Math.round(Number(percent) || 0)));
  bar.style.width = p + '%';
  bar.textContent = p > 0 ? p + '%' : '';
}

// One row of the upload list: the file's name, a bar, and bytes sent with the rate.
function uploadRow(file) {
  const row = document.createElement('li');
  row.className = 'upload-item';
  const head = document.createElement('div');
  head.className = 'upload-item-head';
  const name = document.createElement('span');
  name.className = 'upload-name';
  name.textContent = file.name;
  const figures = document.createElement('span');
  figures.className = 'upload-figures';
  head.appendChild(name);
  head.appendChild(figures);
  const track = document.createElement('div');
  track.className = 'progress-track progress-track-thin';
  const bar = document.createElement('div');
  bar.className = 'progress-bar';
  track.appendChild(bar);
  row.appendChild(head);
  row.appendChild(track);
  $('upload-list').appendChild(row);
  $('upload-list').hidden = false;
  setProgress(bar, 0);
  figures.textContent = '0 B of ' + formatSize(file.size);
  return { row: row, bar: bar, figures: figures };
}

// Sends one file with XMLHttpRequest, whose upload progress events fetch() does not give,
// and shows them on the file's row. Resolves with the server's answer; a refusal is
// shown and rejects, as api() does.
function sendUpload(form, file, row) {
  return new Promise(function (resolve, reject) {
    const xhr = new XMLHttpRequest();
    const started = performance.now();
    xhr.open('POST', '/api/evidence/upload');
    xhr.setRequestHeader('X-Quarn-Token', QUARN_TOKEN);
    xhr.withCredentials = true;
    xhr.upload.addEventListener('progress', function (event) {
      // The request is a little larger than the file (the form's framing): the bytes shown
      // are the file's share of what has been sent.
      const total = event.lengthComputable && event.total ? event.total : file.size;
      const fraction = Math.min(1, event.loaded / total);
      const seconds = (performance.now() - started) / 1000;
      const rate = seconds > 0 ? event.loaded / seconds : 0;
      setProgress(row.bar, fraction * 100);
      row.figures.textContent = formatSize(Math.round(fraction * file.size)) + ' of ' + formatSize(file.size) +
        ' \u00b7 ' + formatSize(rate) + '/s';
    });
    xhr.addEventListener('load', function () {
      let data = null;
      try { data = JSON.parse(xhr.responseText); } catch (error) { data = null; }
      if (xhr.status >= 200 && xhr.status < 300 && data) {
        resolve(data);
        return;
      }
      const message = (data && data.error) || ('Upload failed (HTTP ' + xhr.status + ')');
      showToast(message, 'error');
      const failure = new Error(message);
      failure.fromServer = true;
      reject(failure);
    });
    xhr.addEventListener('error', function () { reject(new Error('connection failed')); });
    xhr.addEventListener('abort', function () { reject(new Error('upload aborted')); });
    xhr.send(form);
  });
}

async function uploadFiles(files) {
  const category = $('evidence-category').value;
  const list = Array.from(files || []);
  for (const file of list) {
    const form = new FormData();
    form.append('file', file);
    form.append('category', category);
    // The file's own modification time, which the package records as the source's.
    if (file.lastModified) form.append('last_modified', String(file.lastModified));
    const row = uploadRow(file);
    try {
      await sendUpload(form, file, row);
      setProgress(row.bar, 100);
      row.row.classList.add('upload-done');
      showToast('Uploaded: ' + file.name, 'success');
    } catch (error) {
      row.row.classList.add('upload-failed');
      showToast('Upload failed: ' + file.name, 'error');
    }
  }
  try {
    await refreshEvidence();
  } catch (error) {
    reportFailure(error);
  }
}

async function refreshEvidence() {
  const data = await api('GET', '/api/evidence');
  const items = (data && data.items) || [];
  $('evidence-count').textContent = items.length;
  updateEvidenceSelects(items);
  const wrap = $('evidence-table-wrap');
  if (items.length === 0) {
    wrap.innerHTML = emptyState('No evidence uploaded yet.');
    return;
  }
  let html = '<div class="table-wrap"><table class="stack"><thead><tr>' +
    '<th>ID</th><th>Filename</th><th>Category</th><th>Size</th><th>SHA-256</th><th>Tags</th><th>Actions</th>' +
    '</tr></thead><tbody>';
  items.forEach(function (item) {
    const tags = (item.tags || []).map(function (t) {
      return '<span class="tag-chip">' + esc(t) + '</span>';
    }).join('');
    const sha = item.sha256 ? String(item.sha256).substring(0, 16) + '...' : '';
    html += '<tr>' +
      cell('ID', '<code class="nowrap">' + esc(item.id) + '</code>') +
      cell('Filename', esc(item.filename) +
        (item.important ? '<span class="badge badge-important">Important</span>' : '')) +
      cell('Category', esc(item.category)) +
      cell('Size', esc(item.size_human)) +
      cell('SHA-256', '<span class="hash">' + esc(sha) + '</span>') +
      cell('Tags', tags) +
      '<td data-label="Actions"><div class="actions">' +
        '<button class="btn btn-danger btn-sm" data-id="' + esc(item.id) + '" onclick="removeEvidence(this.dataset.id)">Remove</button>' +
        '<button class="btn btn-sm" data-id="' + esc(item.id) + '" onclick="toggleImportant(this.dataset.id)">Star</button>' +
      '</div></td>' +
      '</tr>';
  });
  html += '</tbody></table></div>';
  wrap.innerHTML = html;
}

async function removeEvidence(id) {
  try {
    await api('POST', '/api/evidence/remove', { id: id });
    showToast('Evidence removed', 'info');
    await refreshEvidence();
  } catch (error) {
    reportFailure(error);
  }
}

async function toggleImportant(id) {
  try {
    const result = await api('POST', '/api/important/toggle', { evidence_id: id });
    showToast(result && result.important ? 'Marked important' : 'Unmarked', 'info');
    await refreshEvidence();
  } catch (error) {
    reportFailure(error);
  }
}

function updateEvidenceSelects(items) {
  const entries = (items || []).map(function (item) {
    return { value: String(item.id), text: item.id + ' - ' + item.filename };
  });
  fillSelect($('tag-evidence-id'), '-- Select evidence --', entries);
  fillSelect($('note-evidence-id'), 'Case-level note', entries);
}

// ---------------------------------------------------------------- captures

function captionText() {
  return $('capture-caption').value;
}

async function takeScreenshot() {
  let stream = null;
  try {
    stream = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: false });
    const video = document.createElement('video');
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    await video.play();
    await sleep(300);
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    canvas.getContext('2d').drawImage(video, 0, 0, canvas.width, canvas.height);
    stream.getVideoTracks().forEach(function (track) { track.stop(); });
    video.srcObject = null;
    const data = base64Part(canvas.toDataURL('image/png'));
    await api('POST', '/api/capture/screenshot', { data: data, caption: captionText() });
    $('capture-caption').value = '';
    showToast('Screenshot captured', 'success');
    await refreshCaptures();
  } catch (error) {
    if (stream) stream.getTracks().forEach(function (track) { track.stop(); });
    if (error && error.name === 'NotAllowedError') return;
    showToast('Screenshot failed: ' + (error && error.message ? error.message : error), 'error');
  }
}

async function toggleRecording() {
  if (isRecording) {
    stopRecording();
    return;
  }
  try {
    const stream = await navigator.mediaDevices.getDisplayMedia({ video: true, audio: true });
    previewStream = stream;
    $('preview-video').srcObject = stream;
    $('capture-preview').hidden = false;
    recordedChunks = [];
    let recorder;
    try {
      recorder = new MediaRecorder(stream, { mimeType: 'video/webm;codecs=vp9' });
    } catch (typeRefused) {
      recorder = new MediaRecorder(stream);
    }
    mediaRecorder = recorder;
    recorder.ondataavailable = function (event) {
      if (event.data && event.data.size > 0) recordedChunks.push(event.data);
    };
    recorder.onstop = function () { finishRecording(recorder); };
    recorder.start(1000);
    isRecording = true;
    const button = $('btn-record');
    button.textContent = 'Stop Recording';
    button.classList.remove('btn-primary');
    button.classList.add('btn-danger');
    showToast('Recording started', 'info');
    const track = stream.getVideoTracks()[0];
    if (track) {
      track.addEventListener('ended', function () {
        if (isRecording) stopRecording();
      });
    }
  } catch (error) {
    cleanupPreview();
    if (error && error.name === 'NotAllowedError') return;
    showToast('Recording failed: ' + (error && error.message ? error.message : error), 'error');
  }
}

function stopRecording() {
  if (mediaRecorder && mediaRecorder.state !== 'inactive') mediaRecorder.stop();
  isRecording = false;
  const button = $('btn-record');
  button.textContent = 'Start Recording';
  button.classList.remove('btn-danger');
  button.classList.add('btn-primary');
}

function finishRecording(recorder) {
  if (mediaRecorder === recorder) mediaRecorder = null;
  const blob = new Blob(recordedChunks, { type: 'video/webm' });
  recordedChunks = [];
  const reader = new FileReader();
  reader.onload = async function () {
    try {
      await api('POST', '/api/capture/recording', { data: base64Part(reader.result), caption: captionText() });
      $('capture-caption').value = '';
      showToast('Recording saved', 'success');
      await refreshCaptures();
    } catch (error) {
      reportFailure(error);
    }
  };
  reader.readAsDataURL(blob);
  cleanupPreview();
}

function cleanupPreview() {
  if (previewStream) {
    previewStream.getTracks().forEach(function (track) { track.stop(); });
  }
  previewStream = null;
  $('capture-preview').hidden = true;
  $('preview-video').srcObject = null;
}

function audioButton() {
  return document.querySelector('button[onclick="recordAudio()"]');
}

async function recordAudio() {
  const button = audioButton();
  let stream = null;
  try {
    stream = await navigator.mediaDevices.getUserMedia({ audio: true });
    const recorder = new MediaRecorder(stream);
    const chunks = [];
    let timer = null;
    recorder.ondataavailable = function (event) {
      if (event.data && event.data.size > 0) chunks.push(event.data);
    };
    recorder.onstop = async function () {
      if (timer) clearTimeout(timer);
      button.textContent = 'Record Audio';
      button.onclick = function () { recordAudio(); };
      stream.getTracks().forEach(function (track) { track.stop(); });
      try {
        const dataUrl = await readAsDataURL(new Blob(chunks, { type: 'audio/webm' }));
        await api('POST', '/api/capture/audio', { data: base64Part(dataUrl), caption: captionText() });
        $('capture-caption').value = '';
        showToast('Audio recorded', 'success');
        await refreshCaptures();
      } catch (error) {
        reportFailure(error);
      }
    };
    recorder.start();
    showToast('Audio recording... Click the button again or wait 60s', 'info');
    timer = setTimeout(function () {
      if (recorder.state === 'recording') recorder.stop();
    }, 60000);
    button.textContent = 'Stop Audio';
    button.onclick = function () {
      if (recorder.state !== 'inactive') recorder.stop();
    };
  } catch (error) {
    if (stream) stream.getTracks().forEach(function (track) { track.stop(); });
    showToast('Audio recording failed: ' + (error && error.message ? error.message : error), 'error');
  }
}

function captureSymbol(type) {
  if (type === 'screenshot') return '\u{1F4F8}';
  if (type === 'recording') return '\u26AB';
  return '\u{1F3A7}';
}

function captureClass(type) {
  if (type === 'screenshot' || type === 'recording') return type;
  return 'audio';
}

async function refreshCaptures() {
  const data = await api('GET', '/api/captures');
  const captures = (data && data.captures) || [];
  $('capture-count').textContent = captures.length;
  const gallery = $('capture-gallery');
  if (captures.length === 0) {
    gallery.className = '';
    gallery.innerHTML = emptyState('No captures yet. Use the buttons above to capture screen content.');
    return;
  }
  gallery.className = 'capture-gallery';
  gallery.innerHTML = captures.map(function (c) {
    const type = c.type || 'screenshot';
    const cls = captureClass(type);
    const captions = (c.captions || []).map(function (cap) { return cap && cap.text; })
      .filter(function (t) { return t; });
    return '<div class="capture-card">' +
      '<div class="capture-media ' + cls + '">' + captureSymbol(type) + '</div>' +
      '<div class="capture-info">' +
        '<div class="capture-type ' + cls + '">' + esc(type) + '</div>' +
        '<div class="capture-id">' + esc(c.id) + '</div>' +
        (captions.length ? '<div class="capture-captions">' + esc(captions.join(', ')) + '</div>' : '') +
        '<div class="capture-size">' + esc(c.size_human) + '</div>' +
      '</div></div>';
  }).join('');
}

// ---------------------------------------------------------------- selectors and indicators

function statCard(value, label, extraClass) {
  return '<div class="stat-card' + (extraClass ? ' ' + extraClass : '') + '">' +
    '<div class="stat-value">' + esc(value) + '</div>' +
    '<div class="stat-label">' + esc(label) + '</div></div>';
}

async function refreshSelectors() {
  const data = await api('GET', '/api/selectors');
  const selectors = (data && data.selectors) || [];
  const list = $('selectors-list');
  if (selectors.length === 0) {
    list.innerHTML = emptyState('No selectors added yet.');
  } else {
    let html = '<div class="table-wrap"><table class="stack"><thead><tr>' +
      '<th>Value</th><th>Type</th><th>Priority</th><th>Hits</th><th>Actions</th>' +
      '</tr></thead><tbody>';
    selectors.forEach(function (s) {
      html += '<tr>' +
        cell('Value', '<code>' + esc(s.value) + '</code>') +
        cell('Type', esc(s.type)) +
        cell('Priority', esc(s.priority)) +
        cell('Hits', esc(s.hit_count === undefined ? 0 : s.hit_count)) +
        '<td data-label="Actions"><button class="btn btn-danger btn-sm" data-id="' + esc(s.id) + '" onclick="removeSelector(this.dataset.id)">Remove</button></td>' +
        '</tr>';
    });
    html += '</tbody></table></div>';
    list.innerHTML = html;
  }

  const iocs = await api('GET', '/api/iocs');
  const dashboard = $('ioc-dashboard');
  if (!iocs || !iocs.total_unique_iocs) {
    dashboard.innerHTML = emptyState('IOCs will appear here after package generation scans evidence.');
    return;
  }
  let html = '<div class="stats-grid">' +
    statCard(iocs.total_unique_iocs, 'Unique IOCs', 'stat-orange') +
    statCard(iocs.total_selector_hits || 0, 'Selector Hits', 'stat-orange') +
    '</div>';
  const breakdown = Object.entries(iocs.ioc_breakdown || {});
  if (breakdown.length) {
    html += '<div class="ioc-grid">' + breakdown.map(function (entry) {
      return '<div class="ioc-card"><div class="ioc-type">' + esc(entry[0]) + '</div>' +
        '<div class="ioc-count">' + esc(entry[1]) + '</div></div>';
    }).join('') + '</div>';
  }
  const top = iocs.top_iocs || [];
  if (top.length) {
    html += '<h4 class="subheading">Top Indicators</h4>' +
      '<div class="table-wrap"><table class="stack"><thead><tr><th>Value</th><th>Type</th><th>Occurrences</th></tr></thead><tbody>';
    top.slice(0, 10).forEach(function (ioc) {
      html += '<tr>' + cell('Value', '<code class="ioc-value">' + esc(ioc.value) + '</code>') +
        cell('Type', esc(ioc.description)) +
        cell('Occurrences', esc(ioc.occurrence_count)) + '</tr>';
    });
    html += '</tbody></table></div>';
  }
  dashboard.innerHTML = html;
}

async function addSelector() {
  const value = $('sel-value').value.trim();
  if (!value) {
    showToast('Selector value required', 'warning');
    return;
  }
  try {
    await api('POST', '/api/selectors', {
      value: value,
      type: $('sel-type').value,
      is_regex: $('sel-regex').checked,
      priority: $('sel-priority').value,
      description: $('sel-desc').value,
    });
    $('sel-value').value = '';
    $('sel-desc').value = '';
    showToast('Selector added', 'success');
    await refreshSelectors();
  } catch (error) {
    reportFailure(error);
  }
}

async function refreshIndicatorScope() {
  const scope = await api('GET', '/api/indicator-scope');
  if (!scope) return;
  $('allow-list').value = scope.allow_list || '';
  $('sel-refang').checked = !!scope.refang;
}

async function saveIndicatorScope() {
  try {
    const result = await api('POST', '/api/indicator-scope', {
      allow_list: $('allow-list').value,
      refang: $('sel-refang').checked,
    });
    const problems = (result && result.problems) || [];
    if (problems.length > 0) showToast('Allow-list ' + problems.join('; '), 'warning');
    else showToast('Scope saved: ' + ((result && result.entries) || 0) + ' allow-list entries', 'success');
  } catch (error) {
    reportFailure(error);
  }
}

async function removeSelector(id) {
  try {
    await api('POST', '/api/selectors/remove', { id: id });
    showToast('Selector removed', 'info');
    await refreshSelectors();
  } catch (error) {
    reportFailure(error);
  }
}

// ---------------------------------------------------------------- tags and notes

async function refreshTags() {
  const data = await api('GET', '/api/tags');
  const tags = Object.values((data && data.tags) || {});
  const notes = (data && data.notes) || [];
  $('notes-count').textContent = notes.length;

  fillSelect($('tag-select'), '-- Select tag --', tags.map(function (t) {
    return { value: String(t.name), text: t.display_name || t.name };
  }));

  if (tags.length) {
    $('tags-list').innerHTML = '<div class="tags-wrap">' + tags.map(function (t) {
      const count = t.item_count ? ' (' + esc(t.item_count) + ')' : '';
      return '<span class="tag-chip">' + esc(t.display_name || t.name) + count + '</span>';
    }).join('') + '</div>';
  } else {
    $('tags-list').innerHTML = emptyState('Default tags loaded. Create custom tags above.');
  }

  if (notes.length === 0) {
    $('notes-list').innerHTML = emptyState('No notes yet.');
  } else {
    $('notes-list').innerHTML = notes.map(function (n) {
      const target = n.evidence_id ? '<code>' + esc(n.evidence_id) + '</code>' : '<span>Case-level</span>';
      return '<div class="note-item"><div class="note-meta">' +
        '<span class="note-type">' + esc(n.note_type) + '</span>' + target +
        '<span class="note-author">' + esc(n.author) + '</span></div>' +
        '<div class="note-content">' + esc(n.content) + '</div></div>';
    }).join('');
  }

  try {
    const evidence = await api('GET', '/api/evidence');
    updateEvidenceSelects((evidence && evidence.items) || []);
  } catch (error) {
    // The evidence lists keep their previous options.
  }
}

async function createTag() {
  const name = $('tag-name').value.trim();
  if (!name) {
    showToast('Tag name required', 'warning');
    return;
  }
  try {
    await api('POST', '/api/tags/create', { name: name, color: $('tag-color').value });
    $('tag-name').value = '';
    showToast('Tag created', 'success');
    await refreshTags();
  } catch (error) {
    reportFailure(error);
  }
}

async function applyTag() {
  const evidenceId = $('tag-evidence-id').value;
  const tagName = $('tag-select').value;
  if (!evidenceId || !tagName) {
    showToast('Select both evidence and tag', 'warning');
    return;
  }
  try {
    await api('POST', '/api/tags/apply', { evidence_id: evidenceId, tag_name: tagName });
    showToast('Tag applied', 'success');
    await refreshTags();
  } catch (error) {
    reportFailure(error);
  }
}

async function addNote() {
  const content = $('note-content').value.trim();
  if (!content) {
    showToast('Note content required', 'warning');
    return;
  }
  try {
    await api('POST', '/api/notes/add', {
      evidence_id: $('note-evidence-id').value,
      content: content,
      note_type: $('note-type').value,
    });
    $('note-content').value = '';
    showToast('Note added', 'success');
    await refreshTags();
  } catch (error) {
    reportFailure(error);
  }
}

// ---------------------------------------------------------------- packaging

async function refreshGenerate() {
  const session = await api('GET', '/api/session');
  sessionData = session;
  const c = (session && session.case) || {};
  $('gen-output-dir').value = c.output_dir === undefined || c.output_dir === null ? '' : String(c.output_dir);
  const tags = await api('GET', '/api/tags');
  const iocs = await api('GET', '/api/iocs');
  const notes = (tags && tags.notes) || [];
  showGenerateStats(session, notes, iocs);
  const status = (session && session.packaging) || {};
  if (status.state === 'running') {
    startPolling();
  } else if (status.state === 'complete') {
    showDownloadLinks(status);
  }
}

function showGenerateStats(session, notes, iocs) {
  $('gen-stats').innerHTML =
    statCard(session.evidence_count || 0, 'Evidence Items') +
    statCard(session.capture_count || 0, 'Captures') +
    statCard(notes.length, 'Notes') +
    statCard((iocs && iocs.total_unique_iocs) || 0, 'IOCs');
}

// After a run the counts change: the IOCs the scan found among them.
async function refreshGenerateStats() {
  const session = await api('GET', '/api/session');
  const tags = await api('GET', '/api/tags');
  const iocs = await api('GET', '/api/iocs');
  showGenerateStats(session, (tags && tags.notes) || [], iocs);
}

async function generatePackage() {
  const button = $('btn-generate');
  button.disabled = true;
  $('progress-card').hidden = false;
  $('download-card').hidden = true;
  setProgress($('progress-bar'), 0);
  $('progress-message').textContent = '';
  try {
    const body = {
      output_dir: $('gen-output-dir').value,
      offline: $('gen-offline').checked,
    };
    const encryption = $('gen-encryption').value;
    if (encryption !== 'none') body.encryption = encryption;
    if (encryption === 'password') body.password = $('gen-password').value;
    await api('POST', '/api/package/generate', body);
    // The password has been sent; the page keeps no copy of it.
    $('gen-password').value = '';
  } catch (error) {
    button.disabled = false;
    reportFailure(error);
    return;
  }
  startPolling();
}

function showEncryptionFields() {
  const encryption = $('gen-encryption').value;
  $('gen-password-group').hidden = encryption !== 'password';
  $('gen-recipients-group').hidden = encryption !== 'recipients';
}

function showRecipients(recipients) {
  const list = $('gen-recipient-list');
  list.textContent = '';
  for (const r of recipients || []) {
    const item = document.createElement('li');
    item.textContent = r.filename + ': ' + r.subject + ' (SHA-256 ' + r.sha256_fingerprint + ')';
    list.appendChild(item);
  }
}

async function uploadRecipient() {
  const file = $('gen-recipient-file').files[0];
  if (!file) return;
  const form = new FormData();
  form.append('file', file);
  try {
    const result = await api('POST', '/api/package/recipients', form);
    showRecipients(result.recipients);
    showToast('Recipient certificate added: ' + file.name, 'success');
  } catch (error) {
    reportFailure(error);
  } finally {
    $('gen-recipient-file').value = '';
  }
}

async function clearRecipients() {
  try {
    const result = await api('POST', '/api/package/recipients/remove', {});
    showRecipients(result.recipients);
  } catch (error) {
    reportFailure(error);
  }
}

function startPolling() {
  $('progress-card').hidden = false;
  if (pollingInterval) clearInterval(pollingInterval);
  pollingInterval = setInterval(pollStatus, 1500);
}

function stopPolling() {
  if (pollingInterval) clearInterval(pollingInterval);
  pollingInterval = null;
}

async function pollStatus() {
  let status;
  try {
    status = await api('GET', '/api/status');
  } catch (error) {
    // A failed poll leaves the timer running; the next one tries again.
    return;
  }
  setProgress($('progress-bar'), status.progress);
  $('progress-message').textContent = status.message || '';
  if (status.state === 'complete') {
    stopPolling();
    $('btn-generate').disabled = false;
    if (warningsOf(status).length) {
      showToast(status.message || 'Package generated with errors', 'warning');
    } else {
      showToast('Package generated successfully!', 'success');
    }
    showDownloadLinks(status);
    try {
      await refreshGenerateStats();
      await refreshSelectors();
    } catch (error) {
      reportFailure(error);
    }
  } else if (status.state === 'error') {
    stopPolling();
    $('btn-generate').disabled = false;
    fillList($('progress-warning-list'), warningsOf(status));
    showToast(status.message || 'Packaging failed', 'error');
  }
}

function warningsOf(status) {
  return Array.isArray(status && status.warnings) ? status.warnings : [];
}

// Shows each text as one list entry (as text, never as markup); hides an empty list.
function fillList(list, texts) {
  list.textContent = '';
  texts.forEach(function (text) {
    const li = document.createElement('li');
    li.textContent = String(text);
    list.appendChild(li);
  });
  list.hidden = texts.length === 0;
}

function showDownloadLinks(status) {
  const s = status || {};
  $('download-info').textContent = (s.zip_name || 'package.zip') + ' (' + (s.zip_size || '') + ')';
  $('download-sha256').textContent = s.zip_sha256 || '';
  $('download-hash-row').hidden = !s.zip_sha256;
  const warnings = warningsOf(s);
  $('download-warning').hidden = warnings.length === 0;
  $('download-warning-title').textContent = warnings.length ? (s.message || 'Package generated with errors') : '';
  fillList($('download-warning-list'), warnings);
  $('progress-warning-list').hidden = true;
  // The signature, timestamp and key envelope are offered only when the run wrote them.
  $('download-signature').hidden = !s.signature_name;
  $('download-timestamp').hidden = !s.timestamp_name;
  $('download-envelope').hidden = !s.envelope_name;
  $('download-card').hidden = false;
}

// Puts the package's SHA-256 on the clipboard; where the page may not use the clipboard
// (it is not a secure context everywhere), the hash is selected for the examiner to copy.
async function copyPackageHash() {
  const hash = $('download-sha256').textContent;
  if (!hash) return;
  try {
    await navigator.clipboard.writeText(hash);
    showToast('SHA-256 copied', 'success');
  } catch (error) {
    const range = document.createRange();
    range.selectNodeContents($('download-sha256'));
    const selection = window.getSelection();
    selection.removeAllRanges();
    selection.addRange(range);
    showToast('Press Ctrl+C to copy the selected SHA-256', 'info');
  }
}

// ---------------------------------------------------------------- start-up

(function init() {
  document.querySelectorAll('.tab-btn').forEach(function (btn) {
    btn.addEventListener('click', function () { switchTab(btn.dataset.tab); });
  });

  const zone = $('upload-zone');
  const input = $('file-input');
  zone.addEventListener('click', function (event) {
    if (event.target !== input) input.click();
  });
  zone.addEventListener('dragover', function (event) {
    event.preventDefault();
    zone.classList.add('dragover');
  });
  zone.addEventListener('dragenter', function (event) {
    event.preventDefault();
    zone.classList.add('dragover');
  });
  zone.addEventListener('dragleave', function () {
    zone.classList.remove('dragover');
  });
  zone.addEventListener('drop', function (event) {
    event.preventDefault();
    zone.classList.remove('dragover');
    if (event.dataTransfer && event.dataTransfer.files) uploadFiles(event.dataTransfer.files);
  });
  input.addEventListener('change', function () {
    const files = Array.from(input.files || []);
    input.value = '';
    if (files.length) uploadFiles(files);
  });

  $('case-logo').addEventListener('change', function () {
    const file = $('case-logo').files && $('case-logo').files[0];
    if (file) uploadClientLogo(file);
  });

  loadSession();
})();
