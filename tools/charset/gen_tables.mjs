// Writes src/http/charset_tables.cpp: the decoding tables of the legacy encodings of the
// WHATWG Encoding Standard, taken by decoding every single byte, every lead/trail pair and
// the four-byte gb18030 sequences through a conforming TextDecoder.
//
//   npm install --prefix /tmp/enc @exodus/bytes
//   node tools/charset/gen_tables.mjs --decoder=/tmp/enc/node_modules/@exodus/bytes/encoding.js
//
// Node's own TextDecoder is not good enough here: it is built on ICU's converters, which
// differ from the standard (windows-1252 decoded as Latin-1, no iso-8859-16, no HKSCS in
// big5, euc-kr without the windows-949 extension, and more). The module given by --decoder
// must export a TextDecoder; before it is loaded, the global TextDecoder is narrowed to
// UTF-8 and UTF-16 so that the module cannot hand the legacy encodings back to Node's.
// The script refuses to write anything when the decoder fails the known answers below.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const out_path = path.resolve(here, '../../src/http/charset_tables.cpp');

const decoder_arg = process.argv.find((a) => a.startsWith('--decoder='));
if (!decoder_arg) {
  console.error('usage: node gen_tables.mjs --decoder=<module exporting TextDecoder>');
  process.exit(2);
}
const NodeTextDecoder = globalThis.TextDecoder;
globalThis.TextDecoder = class extends NodeTextDecoder {
  constructor(label = 'utf-8', options = undefined) {
    if (!/^\s*(utf-?8|unicode-1-1-utf-8|utf-16(le|be)?)\s*$/i.test(label)) throw new RangeError(`narrowed: ${label}`);
    super(label, options);
  }
};
const decoder_module = await import(pathToFileURL(path.resolve(decoder_arg.slice(10))).href);
const TextDecoder = decoder_module.TextDecoder ?? decoder_module.default?.TextDecoder;
globalThis.TextDecoder = NodeTextDecoder;
if (typeof TextDecoder !== 'function') {
  console.error(`${decoder_arg.slice(10)} exports no TextDecoder`);
  process.exit(2);
}

const decoders = new Map();
// The code points of `bytes` in `label`, null for an error, 'unsupported' for a label the
// decoder does not take.
function decode(label, bytes) {
  if (!decoders.has(label)) {
    try {
      decoders.set(label, new TextDecoder(label, { fatal: true, ignoreBOM: true }));
    } catch {
      decoders.set(label, null);
    }
  }
  if (decoders.get(label) === null) return 'unsupported';
  try {
    return Array.from(decoders.get(label).decode(Uint8Array.from(bytes)), (c) => c.codePointAt(0));
  } catch {
    return null;
  }
}
// The one code point of `bytes`, 0 when they decode to an error, to none or to several.
function one(label, bytes) {
  const cps = decode(label, bytes);
  return Array.isArray(cps) && cps.length === 1 ? cps[0] : 0;
}

// Known answers that tell a conforming decoder from the usual faulty ones.
const known = [
  ['windows-1252', [0x80], [0x20ac]], ['windows-1252', [0x81], [0x81]], ['ibm866', [0x1a], [0x1a]],
  ['koi8-u', [0xae], [0x45e]], ['windows-874', [0xdb], null], ['windows-1253', [0xaa], null],
  ['windows-1255', [0xca], [0x5ba]], ['iso-8859-16', [0xaa], [0x218]], ['x-user-defined', [0x80], [0xf780]],
  ['gbk', [0x80], [0x20ac]], ['gbk', [0xa6, 0xd9], [0xfe10]], ['gb18030', [0xa3, 0xa0], [0x3000]],
  ['gb18030', [0x81, 0x35, 0xf4, 0x37], [0xe7c7]], ['big5', [0x88, 0x62], [0xca, 0x304]], ['big5', [0x80], null],
  ['big5', [0x87, 0x40], [0x43f0]], ['euc-kr', [0x81, 0x41], [0xac02]], ['euc-kr', [0xc9, 0xa1], null],
  ['euc-jp', [0x80], null], ['euc-jp', [0x8f, 0xa2, 0xaf], [0x2d8]], ['shift_jis', [0x80], [0x80]],
  ['shift_jis', [0x7f], [0x7f]], ['shift_jis', [0xf0, 0x40], [0xe000]],
];
const wrong = known.filter(([label, bytes, want]) => JSON.stringify(decode(label, bytes)) !== JSON.stringify(want));
if (wrong.length) {
  for (const [label, bytes, want] of wrong) {
    console.error(`${label} ${bytes.map((b) => b.toString(16))}: want ${JSON.stringify(want)}, got ${JSON.stringify(decode(label, bytes))}`);
  }
  console.error('the decoder does not follow the Encoding Standard; nothing written');
  process.exit(1);
}

// In the order of tolvek::http::encoding.
const single_byte = [
  'ibm866', 'iso-8859-2', 'iso-8859-3', 'iso-8859-4', 'iso-8859-5', 'iso-8859-6', 'iso-8859-7', 'iso-8859-8',
  'iso-8859-8-i', 'iso-8859-10', 'iso-8859-13', 'iso-8859-14', 'iso-8859-15', 'iso-8859-16', 'koi8-r', 'koi8-u',
  'macintosh', 'windows-874', 'windows-1250', 'windows-1251', 'windows-1252', 'windows-1253', 'windows-1254',
  'windows-1255', 'windows-1256', 'windows-1257', 'windows-1258', 'x-mac-cyrillic',
];
const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

function fail(message) {
  console.error(message);
  process.exit(1);
}
const max_bmp = (table, name) => {
  if (table.some((cp) => cp > 0xffff)) fail(`${name} holds code points beyond U+FFFF`);
  return table;
};

const sb = single_byte.map((label) => {
  for (const b of range(0, 0x7f)) if (one(label, [b]) !== b) fail(`${label}: byte ${b} is not ASCII`);
  return max_bmp(range(0x80, 0xff).map((b) => one(label, [b])), label);
});

// index jis0208, through Shift_JIS, which reaches every pointer; its user-defined range
// 8836..10715 is algorithmic and left empty.
const jis0208 = new Array(11280).fill(0);
for (const lead of [...range(0x81, 0x9f), ...range(0xe0, 0xfc)]) {
  for (const trail of [...range(0x40, 0x7e), ...range(0x80, 0xfc)]) {
    const pointer = (lead - (lead < 0xa0 ? 0x81 : 0xc1)) * 188 + trail - (trail < 0x7f ? 0x40 : 0x41);
    if (pointer < 8836 || pointer > 10715) jis0208[pointer] = one('shift_jis', [lead, trail]);
  }
}
// EUC-JP and ISO-2022-JP read the same index below pointer 8836.
for (let pointer = 0; pointer < 8836; ++pointer) {
  const lead = Math.floor(pointer / 94), trail = pointer % 94;
  if (one('euc-jp', [lead + 0xa1, trail + 0xa1]) !== jis0208[pointer] ||
      one('iso-2022-jp', [0x1b, 0x24, 0x42, lead + 0x21, trail + 0x21]) !== jis0208[pointer]) {
    fail(`jis0208 pointer ${pointer} differs between Shift_JIS, EUC-JP and ISO-2022-JP`);
  }
}
const jis0212 = new Array(8836).fill(0);
for (let pointer = 0; pointer < 8836; ++pointer) {
  jis0212[pointer] = one('euc-jp', [0x8f, Math.floor(pointer / 94) + 0xa1, (pointer % 94) + 0xa1]);
}

const euc_kr = new Array(126 * 190).fill(0);
for (const lead of range(0x81, 0xfe)) {
  for (const trail of range(0x41, 0xfe)) euc_kr[(lead - 0x81) * 190 + trail - 0x41] = one('euc-kr', [lead, trail]);
}

const gb18030 = new Array(126 * 190).fill(0);
for (const lead of range(0x81, 0xfe)) {
  for (const trail of [...range(0x40, 0x7e), ...range(0x80, 0xfe)]) {
    const pointer = (lead - 0x81) * 190 + trail - (trail < 0x7f ? 0x40 : 0x41);
    gb18030[pointer] = one('gb18030', [lead, trail]);
    if (JSON.stringify(decode('gbk', [lead, trail])) !== JSON.stringify(decode('gb18030', [lead, trail]))) {
      fail(`gbk and gb18030 differ at ${lead.toString(16)} ${trail.toString(16)}`);
    }
  }
}

// The four-byte sequences below pointer 39420 map onto the BMP in runs of consecutive
// code points; a run starts wherever code point minus pointer changes.
const four = (p) => [Math.floor(p / 12600) + 0x81, Math.floor(p / 1260) % 10 + 0x30, Math.floor(p / 10) % 126 + 0x81, p % 10 + 0x30];
const ranges = [];
for (let pointer = 0; pointer <= 39419; ++pointer) {
  const cp = one('gb18030', four(pointer));
  if (cp === 0) fail(`gb18030 four-byte pointer ${pointer} does not decode`);
  const last = ranges[ranges.length - 1];
  if (!last || cp - pointer !== last[1] - last[0]) ranges.push([pointer, cp]);
}
for (const [pointer, cp] of [[39420, 0], [188999, 0], [189000, 0x10000], [1237575, 0x10ffff], [1237576, 0]]) {
  if (one('gb18030', four(pointer)) !== cp) fail(`gb18030 four-byte pointer ${pointer} is not ${cp.toString(16)}`);
}

// Big5 reaches beyond the BMP; the four pointers that decode to two code points are
// handled in code and left empty here.
const big5 = new Array(126 * 157).fill(0);
for (const lead of range(0x81, 0xfe)) {
  for (const trail of [...range(0x40, 0x7e), ...range(0xa1, 0xfe)]) {
    big5[(lead - 0x81) * 157 + trail - (trail < 0x7f ? 0x40 : 0x62)] = one('big5', [lead, trail]);
  }
}
for (const pointer of [1133, 1135, 1164, 1166]) if (big5[pointer] !== 0) fail(`big5 pointer ${pointer} is not special`);

const hex = (n) => (n === 0 ? '0' : `0x${n.toString(16).toUpperCase()}`);
function array(type, name, values, per_line = 12) {
  const lines = [];
  for (let i = 0; i < values.length; i += per_line) lines.push('    ' + values.slice(i, i + per_line).map(hex).join(', ') + ',');
  return `const std::array<${type}, ${values.length}> ${name}{{\n${lines.join('\n')}\n}};\n`;
}
const header = `// Generated by tools/charset/gen_tables.mjs; do not edit. Decoding tables of the legacy
// encodings: a table entry of 0 means the byte or pointer has no code point.
#include "http/charset_tables.hpp"

namespace tolvek::http::detail {
`;
let text = header;
text += `\n// Bytes 0x80 to 0xFF of each single-byte encoding, in the order of http::encoding.\nconst std::array<std::array<char16_t, 128>, ${sb.length}> single_byte_tables{{\n`;
sb.forEach((table, i) => {
  text += `  // ${single_byte[i]}\n  {{\n`;
  for (let j = 0; j < 128; j += 16) text += '    ' + table.slice(j, j + 16).map(hex).join(', ') + ',\n';
  text += '  }},\n';
});
text += '}};\n\n';
text += array('char16_t', 'jis0208_table', max_bmp(jis0208, 'jis0208')) + '\n';
text += array('char16_t', 'jis0212_table', max_bmp(jis0212, 'jis0212')) + '\n';
text += array('char16_t', 'euc_kr_table', max_bmp(euc_kr, 'euc-kr')) + '\n';
text += array('char16_t', 'gb18030_table', max_bmp(gb18030, 'gb18030')) + '\n';
text += array('char32_t', 'big5_table', big5) + '\n';
text += `// (pointer, code point) where a run of the four-byte gb18030 mapping starts.\nconst std::array<gb18030_range, ${ranges.length}> gb18030_ranges{{\n`;
for (let i = 0; i < ranges.length; i += 6) text += '    ' + ranges.slice(i, i + 6).map(([p, c]) => `{${p}, ${hex(c)}}`).join(', ') + ',\n';
text += '}};\n\n}  // namespace tolvek::http::detail\n';
fs.writeFileSync(out_path, text);
console.log(`wrote ${out_path}: ${text.length} bytes, ${ranges.length} gb18030 ranges`);
