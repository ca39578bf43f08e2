// tuf-js, the reference TUF client, over the development server's signed catalogue: the
// format is the standard one, not only this program's reading of it. It refreshes from
// the development root, downloads a plug-in and a manager release by their consistent
// names, follows a root rotation, and refuses expired and replayed metadata.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Updater } from 'tuf-js';
import { ROOT } from './support.mjs';

const DEVSERVER = path.join(ROOT, 'build/devserver/krl-devserver');
const DEV_ROOT = path.join(ROOT, 'devserver/dev-root.json');
let server;
let base;
let scratch;

before(async () => {
  scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'krl-tuf-js-'));
  server = spawn(DEVSERVER, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  base = await new Promise((resolve, reject) => {
    let seen = '';
    server.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = seen.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (match) resolve(match[1]);
    });
    server.on('exit', (code) => reject(new Error(`krl-devserver ended (${code}): ${seen}`)));
  });
});

after(() => {
  server.kill('SIGTERM');
  fs.rmSync(scratch, { recursive: true, force: true });
});

// A fresh tuf-js client that trusts the development root.
function client(name) {
  const metadataDir = path.join(scratch, name, 'metadata');
  const targetDir = path.join(scratch, name, 'targets');
  fs.mkdirSync(metadataDir, { recursive: true });
  fs.mkdirSync(targetDir, { recursive: true });
  fs.copyFileSync(DEV_ROOT, path.join(metadataDir, 'root.json'));
  const updater = new Updater({
    metadataBaseUrl: `${base}/v1/tuf`,
    targetBaseUrl: `${base}/v1/tuf/targets`,
    metadataDir,
    targetDir,
  });
  const version = (role) => JSON.parse(fs.readFileSync(path.join(metadataDir, `${role}.json`))).signed.version;
  return { updater, version, targetDir };
}

async function command(pathAndQuery) {
  const res = await fetch(`${base}${pathAndQuery}`, { method: 'POST', body: '' });
  assert.equal(res.status, 200, pathAndQuery);
}

test('tuf-js verifies the development server and downloads what its targets list', async () => {
  const { updater, version, targetDir } = client('honest');
  await updater.refresh();
  assert.equal(version('root'), 1);
  const products = await (await fetch(`${base}/v1/app`)).json();
  const app = products.releases.find((r) => r.platform === 'linux');
  for (const target of ['plugins/prism-eq/2.1.0/linux.zip', `app/${app.version}/linux`]) {
    const info = await updater.getTargetInfo(target);
    assert.ok(info, target);
    const file = await updater.downloadTarget(info, path.join(targetDir, encodeURIComponent(target)));
    const bytes = fs.readFileSync(file);
    assert.equal(bytes.length, info.length);
    assert.equal(crypto.createHash('sha256').update(bytes).digest('hex'), info.hashes.sha256);
  }
  assert.equal(await updater.getTargetInfo('plugins/prism-eq/9.9.9/linux.zip'), undefined);
});

test('tuf-js follows a root rotation and refuses replayed and expired metadata', async () => {
  const { updater, version } = client('rotation');
  await updater.refresh();
  await command('/dev/tuf/rotate-root');
  await client('rotation').updater.refresh();
  assert.equal(version('root'), 2);

  await command('/dev/tuf/republish');
  await client('rotation').updater.refresh();
  await command('/dev/tuf/replay?what=old');
  await assert.rejects(client('rotation').updater.refresh(), /New timestamp version 1 is less than current version/);

  await command('/dev/tuf/republish');
  await command('/dev/tuf/expire?role=timestamp');
  await assert.rejects(client('rotation').updater.refresh(), /expired/i);
  await command('/dev/tuf/republish');
});
