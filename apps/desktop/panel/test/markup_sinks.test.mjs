// Text from the agent, a Viewer, the network or the user enters the page
// as text only: the panel's sources never use an API that parses markup.
import assert from 'node:assert/strict';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const SRC = fileURLToPath(new URL('../src/', import.meta.url));
const SINKS = ['innerHTML', 'outerHTML', 'insertAdjacentHTML', 'document.write'];

async function sources(folder) {
  const found = [];
  for (const entry of await readdir(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (entry.isDirectory()) found.push(...(await sources(path)));
    else found.push(path);
  }
  return found;
}

test('no markup sink in the panel', async () => {
  const files = await sources(SRC);
  assert.ok(files.some((file) => file.endsWith('.js')));
  const hits = [];
  for (const file of files) {
    const text = await readFile(file, 'utf8');
    for (const sink of SINKS) if (text.includes(sink)) hits.push(`${file}: ${sink}`);
  }
  assert.deepEqual(hits, []);
});

test('index.html has no inline script or style', async () => {
  const page = await readFile(join(SRC, 'index.html'), 'utf8');
  for (const tag of page.match(/<script\b[^>]*>/g) ?? []) assert.match(tag, /\bsrc=/);
  assert.doesNotMatch(page, /<style\b|\sstyle=|\son[a-z]+=/i);
});
