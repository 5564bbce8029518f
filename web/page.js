// The page's side of ut_pack: it hands the picked files to the command line's
// own code (the WebAssembly module, a fresh instance for each command, its
// files in that instance's memory) and shows what it says. Nothing is stored
// and nothing is fetched. Every judgement is ut_pack's; the page adds only
// the names of its own controls (CONTROLS) to what ut_pack says.
'use strict';

// The page's controls: the name each shows, and the option of ut_pack it
// stands for (null: an operand, or none). The labels, the names ut_pack's
// messages give (ut_pack --show-as) and the page's own words all come from
// this one table.
const CONTROLS = {
  'keygen-password': { name: 'Password', option: '--password-file' },
  'keygen-password-again': { name: 'Again', option: null },
  'keygen-no-password': { name: 'Without a password', option: '--no-password' },
  files: { name: 'Files', option: null },
  scramble: { name: 'Scrambled', option: '--scramble' },
  'line-ends': { name: 'Convert CRLF line ends to LF', option: null },
  force: { name: 'Write it in spite of warnings', option: '--force' },
  'sign-key': { name: 'Secret key', option: '--sign' },
  'sign-password': { name: 'Its password', option: '--password-file' },
  'sign-comment': { name: 'Trusted comment', option: '-t' },
  'sign-boards': { name: 'Board ids', option: '--board' },
  'sign-types': { name: 'Board types', option: '--type' },
  'sign-sequence': { name: 'Sequence', option: '--sequence' },
  package: { name: 'Package', option: null },
  keys: { name: 'Public keys', option: '--key' },
  'check-receipt': { name: 'Board\'s receipt', option: '--receipt' },
  board: { name: 'Board file', option: '--board-file' },
  ledger: { name: 'Ledger', option: '--ledger' },
  receipt: { name: 'Receipt', option: null },
};

// The controls of each of the page's commands, for --show-as.
const COMMAND_CONTROLS = {
  keygen: ['keygen-password', 'keygen-no-password'],
  create: ['files', 'scramble', 'line-ends', 'force', 'sign-key', 'sign-password', 'sign-comment',
    'sign-boards', 'sign-types', 'sign-sequence'],
  verify: ['package', 'keys', 'check-receipt', 'board', 'ledger'],
};

// Words of the command line that the messages use, as the page says them.
const WORDS = {
  "keygen's first file": 'ut_pack.key of \u201c1. Make a key pair\u201d',
  "keygen's second file": 'ut_pack.pub of \u201c1. Make a key pair\u201d',
};

// A control's name as the page's words give it: “Board ids”.
function named(id) {
  return '\u201c' + CONTROLS[id].name + '\u201d';
}

// A picked file as the messages name it: "release.key (in “Secret key”)".
function pickedAs(name, id) {
  return `${name} (in ${named(id)})`;
}

// ut_pack's --show-as for a command: each option by its control's name,
// and each path of the instance's memory by the name the engineer picked
// (`paths`: {path: shown}).
function showAs(command, paths) {
  const args = [];
  for (const id of COMMAND_CONTROLS[command]) {
    if (CONTROLS[id].option) args.push('--show-as', CONTROLS[id].option, named(id));
  }
  for (const [thing, shown] of Object.entries({ ...WORDS, ...paths })) {
    args.push('--show-as', thing, shown);
  }
  return args;
}

let compiledModule = null;

function decodeBase64(text) {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; ++i) {
    bytes[i] = raw.charCodeAt(i);
  }
  return bytes;
}

// Runs `ut_pack ARGS` in the folder `cwd` on files in memory ({path: bytes});
// returns its exit status, its standard output and error, and the files
// asked for (in folders made for them) that exist afterwards.
async function runUtPack(args, files, wanted, cwd) {
  let out = '';
  let err = '';
  const instance = await createUtPack({
    noInitialRun: true,
    print: (text) => { out += text + '\n'; },
    printErr: (text) => { err += text + '\n'; },
    instantiateWasm: (imports, done) => {
      WebAssembly.instantiate(compiledModule, imports).then((made) => done(made, compiledModule));
      return {};
    },
  });
  const fs = instance.FS;
  const folderOf = (path) => path.slice(0, path.lastIndexOf('/'));
  for (const [path, bytes] of Object.entries(files)) {
    fs.mkdirTree(folderOf(path));
    fs.writeFile(path, bytes);
  }
  for (const path of wanted) {
    fs.mkdirTree(folderOf(path));
  }
  fs.mkdirTree(cwd);
  fs.chdir(cwd);
  const status = instance.callMain(args);
  const found = {};
  for (const path of wanted) {
    try {
      found[path] = fs.readFile(path);
    } catch (e) {
      // not written: the command failed or had nothing to write
    }
  }
  // The secret key and its password go with the instance; its copy of them
  // in memory is overwritten first.
  for (const path of Object.keys(files)) {
    try {
      fs.writeFile(path, new Uint8Array(files[path].length));
    } catch (e) {
      // already gone
    }
  }
  return { status, out, err, files: found };
}

// ut_pack's messages on standard error, each as {kind, text}: "error",
// "warning", or "note" for a line of another form.
function messagesOf(err) {
  return err.split('\n').filter((line) => line !== '').map((line) => {
    const m = /^ut_pack: (?:[a-z-]+: )?(error|warning): (.*)$/.exec(line);
    return m ? { kind: m[1], text: m[2] } : { kind: 'note', text: line };
  });
}

// A text as ut_pack prints it, with a tab (\x09) shown as a tab sign
// between the fields; ut_pack shows a backslash as \x5c, so \x09 is a tab.
function readable(text) {
  return text.replace(/\\x09/g, ' \u21e5 ');
}

function capitalized(text) {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

function fileBytes(file) {
  return file.arrayBuffer().then((buffer) => new Uint8Array(buffer));
}

function download(name, bytes) {
  const url = URL.createObjectURL(new Blob([bytes], { type: 'application/octet-stream' }));
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.appendChild(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}

function cell(tag, text, className) {
  const element = document.createElement(tag);
  element.textContent = text;
  if (className) element.className = className;
  return element;
}

// A box of a command's outcome: its headline ("ok" or "error"), the
// messages under it, and the command's results.
function showOutcome(id, ok, headline, messages, results) {
  const box = document.getElementById(id);
  box.textContent = '';
  box.className = 'output ' + (ok ? 'ok' : 'error');
  box.appendChild(cell('p', headline, 'headline'));
  if (messages.length > 0) {
    const list = document.createElement('ul');
    for (const m of messages) {
      const kind = m.kind === 'error' ? 'Error: ' : m.kind === 'warning' ? 'Warning: ' : '';
      list.appendChild(cell('li', kind + readable(m.text), m.kind));
    }
    box.appendChild(list);
  }
  if (results) box.appendChild(cell('pre', readable(results)));
}

// A picked name as the folder in memory can hold it: a picked file's name is
// its last component already; "." and ".." are refused by the tool's checks.
function safeName(name) {
  return name.replace(/\//g, '_');
}

function value(id) {
  return document.getElementById(id).value;
}

// The names picked in a file control, listed under it.
function listPicked(id) {
  const list = document.getElementById(id + '-picked');
  list.textContent = '';
  for (const file of document.getElementById(id).files) {
    list.appendChild(cell('li', file.name));
  }
}

async function createPackage() {
  const picked = Array.from(document.getElementById('files').files);
  const keyInput = document.getElementById('sign-key');
  const passwordInput = document.getElementById('sign-password');
  if (picked.length === 0) {
    showOutcome('create-output', false, `No package made: pick its files in ${named('files')}.`,
      [], '');
    return;
  }
  const files = {};
  const converted = [];
  for (const file of picked) {
    let bytes = await fileBytes(file);
    // Only when the engineer asks: a script's CR LF and lone CR made LF.
    if (document.getElementById('line-ends').checked && isScript(file.name, bytes) &&
        bytes.includes(13)) {
      bytes = lineEndsToLf(bytes);
      converted.push(file.name);
    }
    files['/package/' + safeName(file.name)] = bytes;
  }
  const paths = { '/package': `the files picked in ${named('files')}`, '/package/': '' };
  const args = ['create'];
  if (document.getElementById('scramble').checked) args.push('--scramble');
  if (document.getElementById('force').checked) args.push('--force');
  const signing = keyInput.files.length > 0;
  if (signing) {
    files['/key/secret.key'] = await fileBytes(keyInput.files[0]);
    files['/key/password'] = new TextEncoder().encode(passwordInput.value + '\n');
    paths['/key/secret.key'] = pickedAs(keyInput.files[0].name, 'sign-key');
    paths['/key/password'] = named('sign-password');
    args.push('--sign', '/key/secret.key', '--password-file', '/key/password');
  }
  // The trusted comment and its fields as typed: ut_pack checks them as it
  // checks its command line, and refuses them without a secret key.
  for (const id of ['sign-comment', 'sign-boards', 'sign-types', 'sign-sequence']) {
    if (value(id) !== '') args.push(CONTROLS[id].option, value(id));
  }
  args.push('/package', 'command.f');
  const result = await runUtPack([...showAs('create', paths), ...args], files,
    ['/out/command.f', '/out/command.f.minisig'], '/out');
  if (signing) {
    files['/key/secret.key'].fill(0);
    files['/key/password'].fill(0);
  }
  const made = result.files['/out/command.f'];
  const signature = result.files['/out/command.f.minisig'];
  const messages = messagesOf(result.err);
  if (converted.length > 0) {
    messages.unshift({ kind: 'note',
      text: `Line ends converted to LF, as ${named('line-ends')} asks: ${converted.join(', ')}` });
  } else if (messages.some((m) => m.text.includes('CRLF'))) {
    messages.push({ kind: 'note', text: `To pack the scripts with LF line ends, tick ` +
      `${named('line-ends')} and press again; the files picked stay as they are.` });
  }
  if (result.status !== 0 || !made) {
    // Nothing is cleared: the next press makes it with what stands here.
    showOutcome('create-output', false, 'No package made:', messages, '');
    return;
  }
  if (signing) {
    // The key and its password served this one signing.
    keyInput.value = '';
    passwordInput.value = '';
    listPicked('sign-key');
  }
  download('command.f', made);
  let headline = 'Made command.f (downloaded).';
  if (signature) {
    download('command.f.minisig', signature);
    headline = 'Made and signed command.f and command.f.minisig (downloaded).';
    // What it signed, as a board reads it from the signature.
    const listed = await runUtPack(['list', '--json', 'command.f'],
      { '/out/command.f': made, '/out/command.f.minisig': signature }, [], '/out');
    const facts = parseJson(listed.out);
    if (facts && facts.signature) {
      messages.push(...signatureLines(facts.signature));
    }
  }
  showOutcome('create-output', true, headline, messages, result.out);
}

// A script as the board starts one: a name ending in ".sh", or "#!" first.
function isScript(name, bytes) {
  return name.endsWith('.sh') || (bytes.length >= 2 && bytes[0] === 35 && bytes[1] === 33);
}

// CR LF and a CR alone both made LF.
function lineEndsToLf(bytes) {
  const out = [];
  for (let i = 0; i < bytes.length; ++i) {
    if (bytes[i] !== 13) {
      out.push(bytes[i]);
    } else if (bytes[i + 1] !== 10) {
      out.push(10);
    }
  }
  return new Uint8Array(out);
}

function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (e) {
    return null;
  }
}

// The signature's key id, its trusted comment and the fields boards read.
function signatureLines(signature) {
  const lines = [{ kind: 'note', text: `Key id: ${signature.key_id}` },
    { kind: 'note', text: `Trusted comment: ${signature.trusted_comment}` }];
  const f = signature.fields || {};
  if (f.malformed) {
    lines.push({ kind: 'error', text: `Fields the boards cannot read: ${f.malformed}` });
  } else {
    lines.push({ kind: 'note', text: 'For boards: ' + (f.boards ? f.boards.join(', ') : 'any') +
      '; board types: ' + (f.types ? f.types.join(', ') : 'any') +
      '; sequence: ' + (f.sequence || 'none (taken in any number of times)') });
  }
  return lines;
}

async function makeKeyPair() {
  const password = document.getElementById('keygen-password');
  const again = document.getElementById('keygen-password-again');
  const noPassword = document.getElementById('keygen-no-password');
  const refuse = (why) => showOutcome('keygen-output', false, 'No key pair made:',
    [{ kind: 'error', text: why }], '');
  if (password.value !== again.value) {
    refuse(`${named('keygen-password')} and ${named('keygen-password-again')} differ: type the ` +
      'same password in both');
    return;
  }
  if (noPassword.checked && password.value !== '') {
    refuse(`${named('keygen-no-password')} is ticked and ${named('keygen-password')} is filled ` +
      `in: leave ${named('keygen-password')} empty, or untick ${named('keygen-no-password')}`);
    return;
  }
  const files = {};
  const args = ['keygen'];
  if (noPassword.checked) {
    args.push('--no-password');
  } else {
    // An empty password is ut_pack's to refuse, as on the command line.
    files['/key/password'] = new TextEncoder().encode(password.value + '\n');
    args.push('--password-file', '/key/password');
  }
  args.push('ut_pack.key', 'ut_pack.pub');
  const result = await runUtPack([...showAs('keygen', { '/key/password': named('keygen-password') }),
    ...args], files, ['/out/ut_pack.key', '/out/ut_pack.pub'], '/out');
  if (files['/key/password']) files['/key/password'].fill(0);
  const secret = result.files['/out/ut_pack.key'];
  const pub = result.files['/out/ut_pack.pub'];
  const messages = messagesOf(result.err);
  if (result.status !== 0 || !secret || !pub) {
    showOutcome('keygen-output', false, 'No key pair made:', messages, '');
    return;
  }
  // The next pair asks for its password again, or for the tick again.
  password.value = '';
  again.value = '';
  noPassword.checked = false;
  download('ut_pack.key', secret);
  download('ut_pack.pub', pub);
  secret.fill(0);
  messages.push({ kind: 'note', text: 'ut_pack.key: keep it to yourself; it signs.' });
  messages.push({ kind: 'note', text: 'ut_pack.pub: for the boards\' keys folder.' });
  if (args.includes('--no-password')) {
    messages.push({ kind: 'warning', text: 'The secret key has no password: anyone who has ' +
      'the file can sign.' });
  }
  showOutcome('keygen-output', true, 'Made ut_pack.key and ut_pack.pub (downloaded).', messages,
    result.out);
}

// The check's headline: its first words say which boards take the package,
// then the cause as ut_pack gives it.
function setVerdict(kind, text) {
  const verdict = document.getElementById('verdict');
  verdict.textContent = text;
  verdict.className = 'verdict ' + kind;
}

function clearCheck() {
  setVerdict('', '');
  document.getElementById('verdict-details').textContent = '';
  document.getElementById('check-tables').textContent = '';
  document.getElementById('check-output').textContent = '';
}

async function checkPackage() {
  clearCheck();
  for (const id of ['package', 'keys', 'check-receipt', 'board', 'ledger']) listPicked(id);
  const picked = Array.from(document.getElementById('package').files);
  const keys = Array.from(document.getElementById('keys').files);

  const packages = picked.filter((f) => !f.name.endsWith('.minisig'));
  if (packages.length === 0) {
    setVerdict('refused', `Nothing checked: pick command.f in ${named('package')} (with ` +
      'command.f.minisig when it is signed).');
    return;
  }
  if (packages.length > 1) {
    const names = packages.map((f) => f.name);
    setVerdict('refused', `Refused: ${names.length} packages picked in ${named('package')}: ` +
      names.slice(0, -1).join(', ') + ' and ' + names[names.length - 1] +
      '; the board reads command.f alone: pick one, with its signature.');
    return;
  }
  // The files as they will lie on the stick, under the names picked.
  const files = {};
  for (const file of picked) {
    files['/stick/' + safeName(file.name)] = await fileBytes(file);
  }
  const packageName = safeName(packages[0].name);
  const paths = {};
  const args = ['verify', '--as-on-stick'];
  for (const [i, key] of keys.entries()) {
    const path = `/keys/${i}/${safeName(key.name)}`;
    files[path] = await fileBytes(key);
    paths[path] = pickedAs(key.name, 'keys');
    args.push('--key', path);
  }
  // The board's files: ut_pack refuses a receipt beside a board file.
  for (const id of ['check-receipt', 'board', 'ledger']) {
    const list = document.getElementById(id).files;
    if (list.length === 0) continue;
    const path = `/${id}/${safeName(list[0].name)}`;
    files[path] = await fileBytes(list[0]);
    paths[path] = pickedAs(list[0].name, id);
    args.push(CONTROLS[id].option, path);
  }
  const shown = showAs('verify', paths);
  const judged = await runUtPack([...shown, ...args, '--json', packageName], files, [], '/stick');
  const told = await runUtPack([...shown, ...args, packageName], files, [], '/stick');
  const facts = parseJson(judged.out);
  const messages = messagesOf(told.err);
  if (!facts) {
    setVerdict('refused', 'Refused: ' + (messages.map((m) => m.text).join('; ') ||
      'ut_pack gave no verdict'));
    return;
  }
  const good = judged.status === 0 && facts.verdict === 'good';
  if (!good) {
    setVerdict('refused', 'Refused: ' + facts.reason);
  } else if (keys.length > 0) {
    setVerdict('good', 'Good: ' + facts.reason);
  } else if (facts.signature) {
    setVerdict('unchecked', 'Good, but the signature was not checked: ' + facts.reason +
      `; a board with keys takes it only if the signature is good: pick the public keys in ` +
      `${named('keys')} to check it`);
  } else {
    setVerdict('unchecked', 'Good on a board without keys: ' + facts.reason +
      '; a board with keys refuses it, as it is not signed');
  }
  // Under it: the signature's and the board's decisions as ut_pack says
  // them, then its errors and warnings.
  const details = document.getElementById('verdict-details');
  let commentShown = false;
  for (const line of told.out.split('\n')) {
    let text = line.startsWith(packageName + ': ') ? line.slice(packageName.length + 2) : line;
    if (text === '' || text.startsWith('good: ')) continue;
    // Under "Refused" the board does not take it in: only its signature's
    // fields suit the board.
    if (!good) {
      text = text.replace(/^the board ?(.*?) takes it in(: )?/,
        (all, id, colon) => `its signature's fields suit the board${id ? ' ' + id : ''}` +
          (colon ? ': ' : ''));
    }
    commentShown = commentShown || text.includes('trusted comment: ');
    details.appendChild(cell('li', readable(capitalized(text)), 'note'));
  }
  const warnings = Array.isArray(facts.warnings) ? facts.warnings
    : messagesOf(judged.err).filter((m) => m.kind === 'warning').map((m) => m.text);
  // The errors the headline does not already say.
  for (const m of messages.filter((x) => x.kind === 'error' && !facts.reason.includes(x.text))) {
    details.appendChild(cell('li', 'Error: ' + readable(m.text), 'error'));
  }
  for (const w of warnings) {
    details.appendChild(cell('li', 'Warning: ' + readable(w), 'warning'));
  }
  if (facts.signature && !commentShown) {
    details.appendChild(cell('li', `Trusted comment: ${readable(facts.signature.trusted_comment)}`,
      'note'));
  }
  document.getElementById('check-output').textContent = readable(told.out + told.err);
  showFacts(facts);
}

// The files and the rows of a package as tables, from `ut_pack verify
// --json`.
function showFacts(facts) {
  const view = document.getElementById('check-tables');
  view.textContent = '';
  const sections = [
    ['Files', 'entries', ['#', 'file', 'offset', 'size'], (e) => [e.name, e.offset, e.size]],
    ['Rows', 'rows', ['row', 'code', 'name', 'what the board does'],
      (r) => [r.code, r.name, r.action]],
  ];
  for (const [title, key, headings, values] of sections) {
    if (!Array.isArray(facts[key]) || facts[key].length === 0) continue;
    const shown = table(headings, key);
    facts[key].forEach((item, i) => {
      addRow(shown, [i + 1, ...values(item)].map(String));
    });
    view.appendChild(cell('h3', title));
    view.appendChild(shown);
  }
}

function table(headings, className) {
  const element = document.createElement('table');
  if (className) element.className = className;
  const head = document.createElement('tr');
  for (const heading of headings) head.appendChild(cell('th', heading));
  element.appendChild(head);
  return element;
}

// A row of cells, each labelled with its column's heading: a narrow screen
// shows the rows as blocks, each cell under its label.
function addRow(element, values, classes = []) {
  const headings = Array.from(element.rows[0].cells).map((th) => th.textContent);
  const tr = document.createElement('tr');
  values.forEach((v, i) => {
    const td = typeof v === 'string' ? cell('td', v, classes[i]) : v;
    td.dataset.label = headings[i];
    tr.appendChild(td);
  });
  element.appendChild(tr);
  return tr;
}

const LEVELS = { E: 'error', W: 'warning', I: 'info', D: 'debug' };

// The receipt as ut_pack reads it (`ut_pack receipt --json`): its head lines
// (board, version, time, package, signature), each row with the script's
// output and whether it went well, then the log.
async function showReceipt() {
  listPicked('receipt');
  const view = document.getElementById('receipt-view');
  view.textContent = '';
  const picked = document.getElementById('receipt').files;
  if (picked.length === 0) return;
  const files = { '/stick/usb_tools_receipt.txt': await fileBytes(picked[0]) };
  const read = await runUtPack(['receipt', '--json', 'usb_tools_receipt.txt'], files, [], '/stick');
  const receipt = parseJson(read.out);
  if (!receipt || !receipt.receipt) {
    view.appendChild(cell('p', `${picked[0].name} is not a usb_tools receipt.`, 'refused'));
    return;
  }
  const head = table(['', ''], 'receipt-head');
  for (const [key, text] of receipt.head) {
    const tr = document.createElement('tr');
    const outcome = key === 'package' ? (receipt.taken_in ? 'good' : 'refused') : '';
    tr.appendChild(cell('th', key));
    tr.appendChild(cell('td', readable(text), outcome));
    head.appendChild(tr);
  }
  head.firstChild.remove();
  view.appendChild(head);

  const rows = table(['row', 'code', 'name', 'outcome', 'output'], 'receipt-rows');
  for (const row of receipt.rows) {
    const output = document.createElement('td');
    output.appendChild(cell('pre', readable(row.output.join('\n'))));
    addRow(rows, [String(row.number), readable(row.code), readable(row.name), row.outcome, output],
      [null, null, null, row.good ? 'good' : 'refused']);
  }
  view.appendChild(cell('h3', receipt.rows.length ? 'Rows' : 'No rows'));
  if (receipt.rows.length) view.appendChild(rows);

  const log = table(['level', 'line'], 'log');
  for (const entry of receipt.log) {
    const level = entry.level.trim();
    const tr = addRow(log, [LEVELS[level] || '', readable(entry.text)]);
    tr.className = level ? 'level-' + level : '';
  }
  view.appendChild(cell('h3', 'Log'));
  view.appendChild(log);
}

function whenClicked(id, action) {
  const button = document.getElementById(id);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      await action();
    } finally {
      button.disabled = false;
    }
  });
}

async function start() {
  for (const span of document.querySelectorAll('[data-control]')) {
    span.textContent = CONTROLS[span.dataset.control].name;
  }
  for (const id of ['files', 'sign-key', 'package', 'keys', 'check-receipt', 'board', 'ledger']) {
    document.getElementById(id).addEventListener('change', () => listPicked(id));
  }
  compiledModule = await WebAssembly.compile(decodeBase64(UT_PACK_WASM));
  whenClicked('create', createPackage);
  whenClicked('keygen', makeKeyPair);
  whenClicked('check', checkPackage);
  document.getElementById('receipt').addEventListener('change', showReceipt);
  for (const id of ['create', 'keygen', 'check']) {
    document.getElementById(id).disabled = false;
  }
  document.getElementById('loading').remove();
  document.body.dataset.ready = '1';
}

start().catch((e) => {
  document.getElementById('loading').textContent = 'This page cannot run here: ' + e;
});
