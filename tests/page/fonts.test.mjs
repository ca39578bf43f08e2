// The page's font stacks name only families that one of the window's systems has (Linux with
// WebKitGTK, Windows with WebView2) and the generic families. WebKitGTK looks up every missing
// family in fontconfig again for each weight and style the page uses, before it paints, so a
// name of another system's font costs the start on Linux and draws nothing anywhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const css = readFileSync(fileURLToPath(new URL('../../ui/style.css', import.meta.url)), 'utf8')
  .replace(/\/\*[\s\S]*?\*\//g, '');

// Where each family is found; the generic ones resolve everywhere.
const KNOWN = new Map([
  ['Segoe UI', 'windows'], ['Consolas', 'windows'],
  ['Arial', 'windows, and linux through its metric look-alike'], ['DejaVu Sans Mono', 'linux'],
  ['sans-serif', 'generic'], ['serif', 'generic'], ['monospace', 'generic'], ['inherit', 'keyword'],
]);

// The family lists of every `font-family:` and `font:` shorthand, as written.
function stacks(text) {
  const found = [];
  for (const [, property, value] of text.matchAll(/(?:^|[;{\s])(font-family|font)\s*:\s*([^;}]+)/g)) {
    let families = value.trim();
    if (property === 'font') {
      if (families === 'inherit') continue;
      // The shorthand ends in the family list, after the size (and line height).
      const size = families.match(/\d[\d.]*(px|em|rem|%|pt)(\/[\d.]+\w*)?\s+/);
      assert.ok(size, `a font shorthand without a size: ${families}`);
      families = families.slice(size.index + size[0].length);
    }
    found.push(families.split(',').map((f) => f.trim().replace(/^["']|["']$/g, '')));
  }
  return found;
}

test('the stacks are read from the style sheet', () => {
  const all = stacks(css);
  // Both the text and the monospaced detail stacks are seen, so the check below covers them.
  assert.ok(all.some((s) => s.includes('sans-serif')), JSON.stringify(all));
  assert.ok(all.some((s) => s.includes('monospace')), JSON.stringify(all));
  assert.deepEqual(stacks('a { font: 12px/1.2 -apple-system, "Segoe UI", serif; } b { font-family: x, monospace }'),
    [['-apple-system', 'Segoe UI', 'serif'], ['x', 'monospace']]);
});

test('every family of every stack is one the window\'s systems have', () => {
  for (const stack of stacks(css)) {
    for (const family of stack) assert.ok(KNOWN.has(family), `"${family}" (in ${stack.join(', ')}) is on neither system`);
  }
});
