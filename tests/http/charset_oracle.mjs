// Prints how this Node's TextDecoder (fatal, byte order mark kept) decodes a fixed sample
// of byte sequences, and how it resolves every label of the Encoding Standard, for
// charset_test.cpp to compare with http::decode_to_utf8 and http::encoding_for_label.
//
//   node tests/http/charset_oracle.mjs > answers.txt
//
// One line per case, fields separated by tabs:
//   decode  <encoding>  <input bytes in hex>  <code points in hex, space separated> | error
//   label   <label bytes in hex>  <encoding> | unknown
//
// Node's decoders come from ICU and part from the standard in places, listed under
// "Where Node is wrong" below; the sample leaves those inputs out (the C++ test states the
// standard's answers for them), and so leaves out iso-8859-16 and x-user-defined, which
// Node does not decode at all.

const single_byte = [
  'ibm866', 'iso-8859-2', 'iso-8859-3', 'iso-8859-4', 'iso-8859-5', 'iso-8859-6', 'iso-8859-7', 'iso-8859-8',
  'iso-8859-8-i', 'iso-8859-10', 'iso-8859-13', 'iso-8859-14', 'iso-8859-15', 'koi8-r', 'koi8-u', 'macintosh',
  'windows-874', 'windows-1250', 'windows-1251', 'windows-1252', 'windows-1253', 'windows-1254', 'windows-1255',
  'windows-1256', 'windows-1257', 'windows-1258', 'x-mac-cyrillic',
];

// The labels of the standard, by encoding (iso-8859-16, x-user-defined and replacement
// included: Node knows their labels although it decodes none of them).
const labels = {
  'utf-8': ['unicode-1-1-utf-8', 'unicode11utf8', 'unicode20utf8', 'utf-8', 'utf8', 'x-unicode20utf8'],
  'ibm866': ['866', 'cp866', 'csibm866', 'ibm866'],
  'iso-8859-2': ['csisolatin2', 'iso-8859-2', 'iso-ir-101', 'iso8859-2', 'iso88592', 'iso_8859-2', 'iso_8859-2:1987', 'l2', 'latin2'],
  'iso-8859-3': ['csisolatin3', 'iso-8859-3', 'iso-ir-109', 'iso8859-3', 'iso88593', 'iso_8859-3', 'iso_8859-3:1988', 'l3', 'latin3'],
  'iso-8859-4': ['csisolatin4', 'iso-8859-4', 'iso-ir-110', 'iso8859-4', 'iso88594', 'iso_8859-4', 'iso_8859-4:1988', 'l4', 'latin4'],
  'iso-8859-5': ['csisolatincyrillic', 'cyrillic', 'iso-8859-5', 'iso-ir-144', 'iso8859-5', 'iso88595', 'iso_8859-5', 'iso_8859-5:1988'],
  'iso-8859-6': ['arabic', 'asmo-708', 'csiso88596e', 'csiso88596i', 'csisolatinarabic', 'ecma-114', 'iso-8859-6', 'iso-8859-6-e',
    'iso-8859-6-i', 'iso-ir-127', 'iso8859-6', 'iso88596', 'iso_8859-6', 'iso_8859-6:1987'],
  'iso-8859-7': ['csisolatingreek', 'ecma-118', 'elot_928', 'greek', 'greek8', 'iso-8859-7', 'iso-ir-126', 'iso8859-7', 'iso88597',
    'iso_8859-7', 'iso_8859-7:1987', 'sun_eu_greek'],
  'iso-8859-8': ['csiso88598e', 'csisolatinhebrew', 'hebrew', 'iso-8859-8', 'iso-8859-8-e', 'iso-ir-138', 'iso8859-8', 'iso88598',
    'iso_8859-8', 'iso_8859-8:1988', 'visual'],
  'iso-8859-8-i': ['csiso88598i', 'iso-8859-8-i', 'logical'],
  'iso-8859-10': ['csisolatin6', 'iso-8859-10', 'iso-ir-157', 'iso8859-10', 'iso885910', 'l6', 'latin6'],
  'iso-8859-13': ['iso-8859-13', 'iso8859-13', 'iso885913'],
  'iso-8859-14': ['iso-8859-14', 'iso8859-14', 'iso885914'],
  'iso-8859-15': ['csisolatin9', 'iso-8859-15', 'iso8859-15', 'iso885915', 'iso_8859-15', 'l9'],
  'iso-8859-16': ['iso-8859-16'],
  'koi8-r': ['cskoi8r', 'koi', 'koi8', 'koi8-r', 'koi8_r'],
  'koi8-u': ['koi8-ru', 'koi8-u'],
  'macintosh': ['csmacintosh', 'mac', 'macintosh', 'x-mac-roman'],
  'windows-874': ['dos-874', 'iso-8859-11', 'iso8859-11', 'iso885911', 'tis-620', 'windows-874'],
  'windows-1250': ['cp1250', 'windows-1250', 'x-cp1250'],
  'windows-1251': ['cp1251', 'windows-1251', 'x-cp1251'],
  'windows-1252': ['ansi_x3.4-1968', 'ascii', 'cp1252', 'cp819', 'csisolatin1', 'ibm819', 'iso-8859-1', 'iso-ir-100', 'iso8859-1',
    'iso88591', 'iso_8859-1', 'iso_8859-1:1987', 'l1', 'latin1', 'us-ascii', 'windows-1252', 'x-cp1252'],
  'windows-1253': ['cp1253', 'windows-1253', 'x-cp1253'],
  'windows-1254': ['cp1254', 'csisolatin5', 'iso-8859-9', 'iso-ir-148', 'iso8859-9', 'iso88599', 'iso_8859-9', 'iso_8859-9:1989',
    'l5', 'latin5', 'windows-1254', 'x-cp1254'],
  'windows-1255': ['cp1255', 'windows-1255', 'x-cp1255'],
  'windows-1256': ['cp1256', 'windows-1256', 'x-cp1256'],
  'windows-1257': ['cp1257', 'windows-1257', 'x-cp1257'],
  'windows-1258': ['cp1258', 'windows-1258', 'x-cp1258'],
  'x-mac-cyrillic': ['x-mac-cyrillic', 'x-mac-ukrainian'],
  'gbk': ['chinese', 'csgb2312', 'csiso58gb231280', 'gb2312', 'gb_2312', 'gb_2312-80', 'gbk', 'iso-ir-58', 'x-gbk'],
  'gb18030': ['gb18030'],
  'big5': ['big5', 'big5-hkscs', 'cn-big5', 'csbig5', 'x-x-big5'],
  'euc-jp': ['cseucpkdfmtjapanese', 'euc-jp', 'x-euc-jp'],
  'iso-2022-jp': ['csiso2022jp', 'iso-2022-jp'],
  'shift_jis': ['csshiftjis', 'ms932', 'ms_kanji', 'shift-jis', 'shift_jis', 'sjis', 'windows-31j', 'x-sjis'],
  'euc-kr': ['cseuckr', 'csksc56011987', 'euc-kr', 'iso-ir-149', 'korean', 'ks_c_5601-1987', 'ks_c_5601-1989', 'ksc5601', 'ksc_5601',
    'windows-949'],
  'replacement': ['csiso2022kr', 'hz-gb-2312', 'iso-2022-cn', 'iso-2022-cn-ext', 'iso-2022-kr', 'replacement'],
  'utf-16be': ['unicodefffe', 'utf-16be'],
  'utf-16le': ['csunicode', 'iso-10646-ucs-2', 'ucs-2', 'unicode', 'unicodefeff', 'utf-16', 'utf-16le'],
  'x-user-defined': ['x-user-defined'],
};
// Spellings the lookup must see through, and near misses it must not.
const label_variants = [
  ' UTF8 ', '\t\n\f\rlatin1\r\f\n\t', 'UTF-8', 'Shift_JIS', 'ISO-8859-8-I', 'CSISOLATIN2', 'X-SJIS', 'Hz-Gb-2312',
  '', ' ', 'foo', 'utf-7', 'utf-32', 'iso-8859-1 x', 'utf 8', 'utf-8\0', '\u000butf-8', '\u00a0utf-8', 'utf-8\u00a0',
  'latin-1', 'iso-8859-11-', 'x-user-defined ', 'gb_2312-80 ', 'csiso2022kr\t',
];

// Where Node is wrong: bytes or inputs that Node decodes other than the standard.
const node_faults = {
  'ibm866': [0x1a, 0x1c, 0x7f],  // ICU rotates these three controls
  'koi8-u': [0xae, 0xbe],  // ICU's is the box-drawing KOI8-U of RFC 2319
  'windows-874': [0xdb, 0xdc, 0xdd, 0xde, 0xfc, 0xfd, 0xfe, 0xff],  // mapped to private use
  'windows-1252': [...range(0x80, 0x9f), 0xff],  // Node reads it as ISO-8859-1, and 0xFF alone as nothing
  'windows-1253': [0xaa],
  'windows-1255': [0xca],
};
const c1_bytes = [...range(0x80, 0x8d), ...range(0x90, 0x9f)];
// Multi-byte inputs that Node gets wrong, by a byte or a pair of adjacent bytes; a string
// made of several characters is left out if any of its bytes or pairs is.
const node_multi_byte_faults = {
  // ICU lets C1 controls through as themselves, and has IBM's extensions in row 0xF3.
  'euc-jp': {
    byte: (x) => c1_bytes.includes(x),
    pair: (x, y) => (x === 0x8e && y >= 0xe0) || (x === 0x8f && y === 0xf3),
  },
  // ICU rotates 0x1A, 0x1C and 0x7F and refuses 0x80.
  'shift_jis': { byte: (x) => x === 0x1a || x === 0x1c || x === 0x7f || x === 0x80 },
  // ICU's Big5 lacks HKSCS (leads up to 0xA0 and from 0xFA, and rows 0xC6 to 0xC8), the
  // control pictures from 0xA3C0 and a few late additions; it lets 0x80 and 0xFF through.
  'big5': {
    byte: (x) => x === 0x80 || x === 0xff,
    pair: (x, y) => (x >= 0x81 && x < 0xa1) || x > 0xf9 || (x >= 0xc6 && x <= 0xc8) || (x === 0xa3 && y >= 0xc0 && y <= 0xe0) ||
      (x === 0xf9 && y === 0xfe),
  },
  // ICU's EUC-KR is KS X 1001 alone: no windows-949 extension below lead or trail 0xA1,
  // private use for the user-defined rows 0xC9 and 0xFE, no euro and registered sign.
  'euc-kr': {
    byte: (x) => c1_bytes.includes(x),
    pair: (x, y) => x >= 0x81 && (x < 0xa1 || x === 0xc9 || x === 0xfe || (y >= 0x41 && y < 0xa1) || (x === 0xa2 && (y === 0xe6 || y === 0xe7))),
  },
};
// ICU lets a line feed or carriage return through in two-byte and katakana modes.
const iso_2022_jp_fault = (b) => (b.includes(0x0a) || b.includes(0x0d)) && b.some((x, i) => x === 0x1b && (b[i + 1] === 0x24 || b[i + 2] === 0x49));

function node_is_wrong(label, b) {
  if (label === 'iso-2022-jp') return iso_2022_jp_fault(b);
  const faults = node_multi_byte_faults[label];
  if (!faults) return false;
  return b.some((x, i) => faults.byte?.(x) || (i + 1 < b.length && faults.pair?.(x, b[i + 1])));
}

function range(from, to) {
  return Array.from({ length: to - from + 1 }, (_, i) => from + i);
}
const hex = (bytes) => bytes.map((x) => x.toString(16).padStart(2, '0')).join('');

const lines = [];
const decoders = new Map();
function emit(label, bytes) {
  if (node_is_wrong(label, bytes)) return;
  if (!decoders.has(label)) decoders.set(label, new TextDecoder(label, { fatal: true, ignoreBOM: true }));
  let result;
  try {
    result = Array.from(decoders.get(label).decode(Uint8Array.from(bytes)), (c) => c.codePointAt(0).toString(16)).join(' ');
  } catch {
    result = 'error';
  }
  lines.push(`decode\t${label}\t${hex(bytes)}\t${result}`);
  return result !== 'error';
}

// A fixed pseudo-random sequence, so that every run prints the same sample.
let seed = 0x2545f491;
function random(n) {
  seed = (seed + 0x6d2b79f5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) % n;
}
// Strings of up to eight pieces, now and then one that does not decode, to try the
// decoders' state from one character to the next.
function concatenations(label, good, bad, count) {
  for (let i = 0; i < count; ++i) {
    const parts = [];
    const n = 2 + random(7);
    for (let j = 0; j < n; ++j) parts.push(...(random(12) === 0 ? bad[random(bad.length)] : good[random(good.length)]));
    emit(label, parts);
  }
}
// Emits every input and sorts it by whether Node decoded it.
function sweep(label, inputs) {
  const good = [], bad = [];
  for (const b of inputs) {
    const ok = emit(label, b);
    if (ok === true) good.push(b);
    if (ok === false) bad.push(b);
  }
  return { good, bad };
}

for (const label of single_byte) {
  for (const b of range(0, 0xff)) if (!node_faults[label]?.includes(b)) emit(label, [b]);
}

const singles = range(0, 0xff).map((b) => [b]);
const pairs = (leads, trails) => leads.flatMap((l) => trails.map((t) => [l, t]));
const all = range(0, 0xff);
const four = (p) => [Math.floor(p / 12600) + 0x81, Math.floor(p / 1260) % 10 + 0x30, Math.floor(p / 10) % 126 + 0x81, p % 10 + 0x30];

{
  const two = sweep('gb18030', [...singles, ...pairs(range(0x81, 0xfe), all)]);
  const pointers = [...range(0, 39420), ...range(188990, 189010), ...range(0, 1052).map((i) => 189010 + i * 997), ...range(1237560, 1237580)];
  const long = sweep('gb18030', pointers.map(four));
  sweep('gb18030', [[0x81], [0x81, 0x30], [0x81, 0x30, 0x81], [0x81, 0x30, 0x20, 0x30], [0x81, 0x30, 0xff, 0x30], [0x81, 0x30, 0x81, 0x3a],
    [0x81, 0x30, 0x81, 0x2f], [0x81, 0x7f], [0x81, 0xff], [0xfe, 0x39, 0xfe, 0x39], [0x84, 0x31, 0xa4, 0x39, 0x41]]);
  concatenations('gb18030', [...two.good, ...long.good], [...two.bad, ...long.bad], 3000);
}
{
  const { good, bad } = sweep('big5', [...singles, ...pairs(range(0x81, 0xfe), all)]);
  concatenations('big5', good, bad, 2000);
}
{
  const { good, bad } = sweep('euc-jp', [...singles, ...pairs([0x8e, ...range(0xa1, 0xfe)], all), ...pairs(range(0xa1, 0xfe), range(0xa1, 0xfe)).map((p) => [0x8f, ...p]),
    [0x8f], [0x8f, 0xa2], [0x8f, 0x41, 0xa1], [0x8f, 0xa2, 0x41]]);
  concatenations('euc-jp', good, bad, 2000);
}
{
  const { good, bad } = sweep('shift_jis', [...singles, ...pairs([...range(0x81, 0x9f), ...range(0xe0, 0xfc)], all)]);
  concatenations('shift_jis', good, bad, 2000);
}
{
  const { good, bad } = sweep('euc-kr', [...singles, ...pairs(range(0x81, 0xfe), all)]);
  concatenations('euc-kr', good, bad, 2000);
}
{
  const esc = (...b) => [0x1b, ...b];
  const ascii = esc(0x28, 0x42), roman = esc(0x28, 0x4a), katakana = esc(0x28, 0x49), jis = esc(0x24, 0x42), jis78 = esc(0x24, 0x40);
  sweep('iso-2022-jp', [...singles, ...singles.map((b) => [...roman, ...b]), ...singles.map((b) => [...katakana, ...b]),
    ...pairs(range(0x21, 0x7e), range(0x21, 0x7e)).map((p) => [...jis, ...p]), ...pairs([0x21, 0x30, 0x7e], all).map((p) => [...jis78, ...p])]);
  // Escape sequences: complete, cut short, unknown, back to back, and at the very end.
  sweep('iso-2022-jp', [ascii, [...ascii, ...ascii], [...ascii, 0x41, ...ascii], jis, [...jis, 0x24], [...jis, 0x24, 0x22, ...ascii],
    [0x1b], esc(0x24), esc(0x28), esc(0x24, 0x41), esc(0x24, 0x28, 0x44), esc(0x2e, 0x41), esc(0x4e, 0x41), [...jis, ...roman],
    [...jis, 0x24, ...ascii], [...katakana, 0x21, ...jis, 0x30, 0x21, ...roman, 0x5c], [...jis, 0x30, 0x21, ...jis, 0x30, 0x21],
    [...ascii, 0x41, ...jis, ...ascii], [0x41, 0x1b, 0x41], [...roman, 0x0e], [...katakana, 0x0f], [...jis, 0x21, 0x1b, 0x28, 0x42]]);
  const pieces = [ascii, roman, katakana, jis, jis78, ...range(0x20, 0x7e).map((b) => [b]), [0x30, 0x21], [0x24, 0x22], [0x7e, 0x7e]];
  concatenations('iso-2022-jp', pieces, [[0x0e], [0x80], [0x1b, 0x24]], 3000);
}
for (const label of ['utf-16le', 'utf-16be']) {
  const be = label === 'utf-16be';
  const unit = (u) => (be ? [u >> 8, u & 0xff] : [u & 0xff, u >> 8]);
  const units = [0x0041, 0x00e9, 0x20ac, 0xfeff, 0xfffe, 0xffff, 0xd7ff, 0xe000, 0xd800, 0xdbff, 0xdc00, 0xdfff];
  const { good, bad } = sweep(label, [[], [0x41], [0x41, 0x00, 0x42], ...units.map(unit), ...units.flatMap((a) => units.map((b) => [...unit(a), ...unit(b)])),
    [...unit(0xd800), ...unit(0xdc00), ...unit(0xdc00)], [...unit(0xd800), ...unit(0xd800), ...unit(0xdc00)], [...unit(0xdbff), ...unit(0xdfff), 0x00]]);
  concatenations(label, good, bad, 1000);
}
{
  const { good, bad } = sweep('utf-8', [[0xef, 0xbb, 0xbf, 0x41], ...singles, ...pairs(range(0xc0, 0xff), [0x00, 0x7f, 0x80, 0xbf, 0xc0]),
    ...[0xe0, 0xe1, 0xed, 0xee, 0xef].flatMap((a) => [0x7f, 0x80, 0x9f, 0xa0, 0xbf, 0xc0].flatMap((b) => [[a, b], [a, b, 0x80], [a, b, 0xbf], [a, b, 0xc0]])),
    ...[0xf0, 0xf1, 0xf3, 0xf4, 0xf5].flatMap((a) => [0x80, 0x8f, 0x90, 0xbf].flatMap((b) => [[a, b, 0x80], [a, b, 0x80, 0x80], [a, b, 0x80, 0xc0]]))]);
  concatenations('utf-8', good, bad, 1000);
}

const hex_string = (s) => hex(Array.from(new TextEncoder().encode(s)));
for (const label of [...Object.values(labels).flat(), ...label_variants]) {
  let name;
  try {
    name = new TextDecoder(label).encoding;
  } catch (e) {
    // Node throws for the encodings it does not decode, naming the encoding it found,
    // and for an unknown label, naming the label.
    const named = /^The "(.*)" encoding is not supported$/s.exec(e.message)?.[1]?.toLowerCase();
    name = named in labels ? named : 'unknown';
  }
  lines.push(`label\t${hex_string(label)}\t${name}`);
}

process.stdout.write(lines.join('\n') + '\n');
