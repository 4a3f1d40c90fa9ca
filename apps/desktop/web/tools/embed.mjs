// Writes the embedded front-end files as a C++ source for the native build:
//   node tools/embed.mjs DIST_DIR OUT.cpp
// The file is written only when its text changes, so an unchanged web build rebuilds nothing.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { buildEmbeddedTable } from './embedded-table.mjs';

const cxxString = (text) => JSON.stringify(text); // keys, types and hashes are printable ASCII

function byteLines(bytes) {
  const lines = [];
  for (let i = 0; i < bytes.length; i += 24) {
    lines.push(`    ${Array.from(bytes.subarray(i, i + 24), (b) => `0x${b.toString(16).padStart(2, '0')}`).join(',')},`);
  }
  return lines.join('\n');
}

export function renderSource(table) {
  for (const text of [...table.files.flatMap((f) => [f.key, f.contentType]), ...table.scriptHashes]) {
    if (!/^[\x20-\x7e]*$/.test(text)) throw new Error(`not printable ASCII: ${text}`);
  }
  const parts = [
    '// Generated from the web build output by apps/desktop/web/tools/embed.mjs; do not edit.',
    '#include "quorvel/app/embedded_assets.hpp"',
    '',
    'namespace quorvel::app {',
    'namespace {',
    '',
  ];
  table.files.forEach((file, index) => {
    parts.push(`// ${file.key}: ${file.served.length} bytes served, ${file.stored.length} stored`);
    parts.push(`constexpr std::uint8_t stored_${index}[] = {\n${byteLines(file.stored)}\n};`, '');
  });
  parts.push('constexpr EmbeddedFile files[] = {');
  table.files.forEach((file, index) => {
    parts.push(`    {${cxxString(file.key)}, ${cxxString(file.contentType)}, ${file.served.length}, stored_${index}},`);
  });
  parts.push('};', '');
  parts.push('constexpr std::string_view script_hashes[] = {');
  for (const hash of table.scriptHashes) parts.push(`    ${cxxString(hash)},`);
  parts.push('};', '');
  parts.push('constexpr PageScriptHashes page_script_hashes[] = {');
  for (const page of table.pageScriptHashes) parts.push(`    {${cxxString(page.key)}, {}},`);
  parts.push('};', '');
  parts.push('}  // namespace', '');
  parts.push('EmbeddedAssets embedded_assets() { return {files, script_hashes, page_script_hashes}; }', '');
  parts.push('}  // namespace quorvel::app', '');
  return parts.join('\n');
}

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: node tools/embed.mjs DIST_DIR OUT.cpp');
  process.exit(2);
}
try {
  const table = buildEmbeddedTable(distDir);
  const source = renderSource(table);
  mkdirSync(dirname(outFile), { recursive: true });
  if (!existsSync(outFile) || readFileSync(outFile, 'utf8') !== source) writeFileSync(outFile, source);
  const served = table.files.reduce((sum, f) => sum + f.served.length, 0);
  const stored = table.files.reduce((sum, f) => sum + f.stored.length, 0);
  console.log(`embed: ${table.files.length} files, ${served} bytes served, ${stored} stored`);
} catch (error) {
  console.error(`embed: ${error.message}`);
  process.exit(1);
}
