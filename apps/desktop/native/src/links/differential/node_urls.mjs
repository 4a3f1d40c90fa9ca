// Node's URL (a parser that follows the WHATWG URL Standard) on every input of the corpus files:
// writes one line per input, in order, holding the JSON of its href, or null when URL refuses it.
//
//   node node_urls.mjs OUTPUT CORPUS...
//
// A corpus file holds one JSON string per line; blank lines and lines starting with "#" are notes.
import { readFileSync, writeFileSync } from 'node:fs';

const [output, ...corpora] = process.argv.slice(2);
if (!output || corpora.length === 0) {
  console.error('usage: node node_urls.mjs OUTPUT CORPUS...');
  process.exit(2);
}

const lines = [];
for (const file of corpora) {
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const input = JSON.parse(line);
    let href = null;
    try {
      href = new URL(input).href;
    } catch {
      // refused
    }
    lines.push(JSON.stringify(href));
  }
}
writeFileSync(output, `${lines.join('\n')}\n`);
console.log(`node ${process.version}: ${lines.length} inputs`);
