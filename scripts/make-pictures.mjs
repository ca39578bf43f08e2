#!/usr/bin/env node
// Draws the page's product pictures: for every plug-in of the sample catalogue, its window in
// the vendor's look (graphite and gold, a name plate, knobs, meters and a display that suits
// the kind of plug-in), rendered by headless Chromium and turned into small JPEG files with
// ImageMagick: ui/shots/<id>.jpg (large), ui/thumbs/<id>.jpg (360 pixels wide), and for a few
// plug-ins further themes of the window as ui/shots/<id>-2.jpg, -3.jpg.
//
//   node scripts/make-pictures.mjs            all products
//   node scripts/make-pictures.mjs vise ember only these
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const WIDTH = 960;
const HEIGHT = 540;
const THUMB_WIDTH = 360;

const THEMES = {
  graphite: { bg: '#1d2127', panel: '#262b33', inset: '#14171b', line: '#3a424d', gold: '#d9a441', goldText: '#e8c06a', text: '#e6ebf0', dim: '#8d98a4', plate: ['#f0cf7d', '#b98a2e'], plateText: '#231a08', glow: '#d9a441' },
  midnight: { bg: '#141a24', panel: '#1b2331', inset: '#0c1118', line: '#2f3b4f', gold: '#d9a441', goldText: '#e8c06a', text: '#e3e9f2', dim: '#7f8ea3', plate: ['#e9c46f', '#a9782a'], plateText: '#1b1406', glow: '#6ab0ff' },
  ivory: { bg: '#d8d2c4', panel: '#e6e1d5', inset: '#24272c', line: '#b3aa97', gold: '#a87422', goldText: '#8c5f17', text: '#2a2b2e', dim: '#6b6558', plate: ['#2a2d33', '#15171b'], plateText: '#e8c06a', glow: '#d9a441' },
};

// Which display a plug-in's window shows, and which further themes it has.
const LOOK = {
  'prism-eq': { kind: 'eq', knobs: ['FREQ', 'GAIN', 'Q', 'OUTPUT'], themes: ['midnight', 'ivory'] },
  'tilt-eq': { kind: 'tilt', knobs: ['TILT', 'PIVOT', 'OUTPUT'] },
  'vise': { kind: 'compressor', knobs: ['THRESH', 'RATIO', 'ATTACK', 'RELEASE', 'MAKEUP', 'MIX'], themes: ['ivory'] },
  'gatekeeper': { kind: 'gate', knobs: ['THRESH', 'RANGE', 'HOLD', 'RELEASE'] },
  'ember': { kind: 'saturation', knobs: ['DRIVE', 'TONE', 'BIAS', 'MIX'], themes: ['midnight'] },
  'subforge': { kind: 'sub', knobs: ['PITCH', 'DECAY', 'SUB', 'BLEND'] },
  'wide-field': { kind: 'stereo', knobs: ['WIDTH', 'MID', 'SIDE', 'BASS MONO'] },
  'echo-chamber': { kind: 'delay', knobs: ['TIME', 'FEEDBACK', 'WOW', 'FLUTTER', 'TONE', 'MIX'], themes: ['midnight', 'ivory'] },
  'kit-punch': { kind: 'transient', knobs: ['ATTACK', 'SUSTAIN', 'KICK', 'OUTPUT'] },
  'vox-polish': { kind: 'vocal', knobs: ['S-FREQ', 'S-AMOUNT', 'PRESENCE', 'AIR'] },
  'amp-room': { kind: 'amp', knobs: ['GAIN', 'BASS', 'MIDDLE', 'TREBLE', 'PRESENCE', 'MASTER'], themes: ['midnight'] },
  'halo-verb': { kind: 'reverb', knobs: ['SIZE', 'SHIMMER', 'FREEZE', 'MIX'] },
};

function seeded(text) {
  let h = 1779033703 ^ text.length;
  for (let i = 0; i < text.length; i++) h = Math.imul(h ^ text.charCodeAt(i), 3432918353), h = (h << 13) | (h >>> 19);
  return () => {
    h = Math.imul(h ^ (h >>> 16), 2246822507);
    h = Math.imul(h ^ (h >>> 13), 3266489909);
    return ((h ^= h >>> 16) >>> 0) / 4294967296;
  };
}

const esc = (s) => String(s).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
const f = (n) => Math.round(n * 10) / 10;
const polar = (cx, cy, r, deg) => [cx + r * Math.cos((deg - 90) * Math.PI / 180), cy + r * Math.sin((deg - 90) * Math.PI / 180)];

function arc(cx, cy, r, from, to) {
  const [x1, y1] = polar(cx, cy, r, from);
  const [x2, y2] = polar(cx, cy, r, to);
  return `M${f(x1)} ${f(y1)}A${r} ${r} 0 ${to - from > 180 ? 1 : 0} 1 ${f(x2)} ${f(y2)}`;
}

function knob(x, y, r, value, label, th) {
  const angle = -135 + 270 * value;
  const [px, py] = polar(x, y, r * 0.72, angle);
  const [qx, qy] = polar(x, y, r * 0.25, angle);
  let ticks = '';
  for (let i = 0; i <= 10; i++) {
    const a = -135 + 27 * i;
    const [a1, b1] = polar(x, y, r + 7, a);
    const [a2, b2] = polar(x, y, r + (i % 5 ? 10 : 13), a);
    ticks += `<line x1="${f(a1)}" y1="${f(b1)}" x2="${f(a2)}" y2="${f(b2)}" stroke="${th.dim}" stroke-width="1.4"/>`;
  }
  return `<g>${ticks}
    <path d="${arc(x, y, r + 3.5, -135, 135)}" stroke="${th.inset}" stroke-width="4" fill="none" stroke-linecap="round"/>
    <path d="${arc(x, y, r + 3.5, -135, Math.max(-134, angle))}" stroke="${th.gold}" stroke-width="4" fill="none" stroke-linecap="round"/>
    <circle cx="${x}" cy="${y}" r="${r}" fill="url(#knob)" stroke="#0b0c0e" stroke-width="1.5"/>
    <circle cx="${x}" cy="${y}" r="${r * 0.78}" fill="url(#knobTop)"/>
    <line x1="${f(qx)}" y1="${f(qy)}" x2="${f(px)}" y2="${f(py)}" stroke="${th.goldText}" stroke-width="${r > 40 ? 4 : 3}" stroke-linecap="round"/>
    <text x="${x}" y="${y + r + 30}" text-anchor="middle" font-size="12" letter-spacing="2" fill="${th.dim}" font-weight="700">${esc(label)}</text>
  </g>`;
}

function meter(x, y, h, level, label, th) {
  const segments = 24;
  const gap = 2;
  const seg = (h - gap * (segments - 1)) / segments;
  let out = `<rect x="${x - 3}" y="${y - 3}" width="20" height="${h + 6}" rx="3" fill="${th.inset}"/>`;
  for (let i = 0; i < segments; i++) {
    const lit = i < level * segments;
    const top = y + h - (i + 1) * seg - i * gap;
    const colour = i > 20 ? '#e5675d' : i > 16 ? th.goldText : '#6fd58c';
    out += `<rect x="${x}" y="${f(top)}" width="14" height="${f(seg)}" rx="1" fill="${colour}" opacity="${lit ? 0.95 : 0.12}"/>`;
  }
  return out + `<text x="${x + 7}" y="${y + h + 22}" text-anchor="middle" font-size="11" letter-spacing="1.5" fill="${th.dim}" font-weight="700">${label}</text>`;
}

function grid(x, y, w, h, th, cols = 10, rows = 6) {
  let g = `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="8" fill="${th.inset}" stroke="${th.line}"/>`;
  for (let i = 1; i < cols; i++) g += `<line x1="${f(x + (w * i) / cols)}" y1="${y}" x2="${f(x + (w * i) / cols)}" y2="${y + h}" stroke="#ffffff" stroke-opacity="0.05"/>`;
  for (let i = 1; i < rows; i++) g += `<line x1="${x}" y1="${f(y + (h * i) / rows)}" x2="${x + w}" y2="${f(y + (h * i) / rows)}" stroke="#ffffff" stroke-opacity="0.05"/>`;
  return g;
}

function curvePath(x, y, w, h, fn, steps = 160) {
  let d = '';
  for (let i = 0; i <= steps; i++) {
    const t = i / steps;
    d += (i ? 'L' : 'M') + f(x + t * w) + ' ' + f(y + h / 2 - fn(t) * (h / 2));
  }
  return d;
}

function spectrum(x, y, w, h, rnd, th, tilt = 0) {
  let d = `M${x} ${y + h}`;
  let v = 0.4;
  for (let i = 0; i <= 120; i++) {
    const t = i / 120;
    v += (rnd() - 0.5) * 0.12;
    v = Math.min(0.85, Math.max(0.15, v * 0.92 + (0.55 - 0.35 * t + tilt * (t - 0.5)) * 0.08));
    d += `L${f(x + t * w)} ${f(y + h - v * h * (1 - 0.35 * t))}`;
  }
  return `<path d="${d}L${x + w} ${y + h}Z" fill="${th.glow}" fill-opacity="0.13"/>`;
}

// The display area of each kind of plug-in, drawn inside (x, y, w, h).
function display(kind, x, y, w, h, rnd, th) {
  const bell = (t, c, g, q) => g * Math.exp(-((t - c) ** 2) * q);
  switch (kind) {
    case 'eq': {
      const bands = Array.from({ length: 5 }, (_, i) => [0.1 + i * 0.19 + rnd() * 0.05, (rnd() - 0.5) * 0.9, 90 + rnd() * 200]);
      const fn = (t) => bands.reduce((s, [c, g, q]) => s + bell(t, c, g, q), 0) * 0.8;
      let nodes = '';
      bands.forEach(([c, g], i) => {
        const nx = x + c * w;
        const ny = y + h / 2 - fn(c) * (h / 2);
        nodes += `<circle cx="${f(nx)}" cy="${f(ny)}" r="11" fill="${th.inset}" stroke="${th.gold}" stroke-width="2.5"/><text x="${f(nx)}" y="${f(ny + 4)}" text-anchor="middle" font-size="11" font-weight="700" fill="${th.goldText}">${i + 1}</text>`;
      });
      return grid(x, y, w, h, th) + spectrum(x, y, w, h, rnd, th) +
        `<path d="${curvePath(x, y, w, h, fn)}" stroke="${th.goldText}" stroke-width="3" fill="none"/>` + nodes;
    }
    case 'tilt': {
      const slope = (rnd() - 0.5) * 1.2;
      return grid(x, y, w, h, th) + spectrum(x, y, w, h, rnd, th, slope) +
        `<path d="${curvePath(x, y, w, h, (t) => slope * Math.tanh((t - 0.5) * 4) * 0.8)}" stroke="${th.goldText}" stroke-width="3.5" fill="none"/>` +
        `<circle cx="${x + w / 2}" cy="${y + h / 2}" r="7" fill="${th.gold}"/>`;
    }
    case 'compressor': case 'gate': {
      const gr = rnd();
      const cx = x + w * 0.3;
      const cy = y + h * 0.86;
      const r = Math.min(w * 0.26, h * 0.72);
      let scale = '';
      for (let i = 0; i <= 10; i++) {
        const a = -60 + 12 * i;
        const [a1, b1] = polar(cx, cy, r, a);
        const [a2, b2] = polar(cx, cy, r - (i % 5 ? 10 : 18), a);
        scale += `<line x1="${f(a1)}" y1="${f(b1)}" x2="${f(a2)}" y2="${f(b2)}" stroke="${i > 7 ? '#e5675d' : '#2a2a2a'}" stroke-width="2"/>`;
      }
      const [nx, ny] = polar(cx, cy, r - 8, -60 + 120 * (kind === 'gate' ? 0.2 + gr * 0.6 : 0.85 - gr * 0.5));
      const vu = `<rect x="${x}" y="${y}" width="${w * 0.6 - 10}" height="${h}" rx="8" fill="url(#vu)" stroke="${th.line}"/>
        <path d="${arc(cx, cy, r, -60, 60)}" stroke="#2a2a2a" stroke-width="2" fill="none"/>${scale}
        <line x1="${cx}" y1="${cy}" x2="${f(nx)}" y2="${f(ny)}" stroke="#1a1a1a" stroke-width="2.5"/>
        <circle cx="${cx}" cy="${cy}" r="9" fill="#1a1a1a"/>
        <text x="${cx}" y="${f(y + h * 0.62)}" text-anchor="middle" font-size="14" font-weight="700" letter-spacing="3" fill="#3a3222">${kind === 'gate' ? 'GATE' : 'GAIN REDUCTION'}</text>`;
      const gx = x + w * 0.6 + 10;
      const gw = w * 0.4 - 10;
      const knee = 0.45 + rnd() * 0.2;
      const ratio = kind === 'gate' ? 4 : 2 + rnd() * 4;
      const fn = (t) => {
        const out = kind === 'gate' ? (t < knee ? knee + (t - knee) * ratio : t) : t < knee ? t : knee + (t - knee) / ratio;
        return Math.max(0, out) * 2 - 1;
      };
      return vu + grid(gx, y, gw, h, th, 6, 6) +
        `<line x1="${gx}" y1="${y + h}" x2="${gx + gw}" y2="${y}" stroke="${th.dim}" stroke-dasharray="4 5" stroke-opacity="0.6"/>` +
        `<path d="${curvePath(gx, y, gw, h, fn)}" stroke="${th.goldText}" stroke-width="3" fill="none"/>`;
    }
    case 'saturation': {
      let tubes = '';
      for (let i = 0; i < 3; i++) {
        const tx = x + w * (0.16 + i * 0.17);
        tubes += `<rect x="${f(tx - 30)}" y="${y + 30}" width="60" height="${h - 70}" rx="30" fill="#0d0f12" stroke="${th.line}" stroke-width="2"/>
          <ellipse cx="${f(tx)}" cy="${f(y + h * 0.55)}" rx="22" ry="${f(h * 0.22)}" fill="url(#tube)"/>
          <rect x="${f(tx - 34)}" y="${y + h - 48}" width="68" height="22" rx="4" fill="${th.line}"/>`;
      }
      let bars = '';
      for (let i = 0; i < 8; i++) {
        const bh = (h - 60) * (0.9 / (i + 1)) * (0.7 + rnd() * 0.3);
        bars += `<rect x="${f(x + w * 0.62 + i * 34)}" y="${f(y + h - 30 - bh)}" width="22" height="${f(bh)}" rx="3" fill="${th.gold}" opacity="${f(1 - i * 0.08)}"/>`;
      }
      return grid(x, y, w, h, th, 1, 1) + tubes + bars +
        `<text x="${f(x + w * 0.62)}" y="${y + 30}" font-size="12" letter-spacing="2" fill="${th.dim}" font-weight="700">HARMONICS</text>`;
    }
    case 'sub': case 'transient': {
      const fn = kind === 'sub'
        ? (t) => Math.sin(t * 40) * Math.exp(-t * 2.2) * 0.85
        : (t) => {
          const hit = (t * 4) % 1;
          return Math.sin(t * 260 + rnd() * 0.3) * Math.exp(-hit * 9) * 0.9;
        };
      const env = kind === 'sub' ? (t) => Math.exp(-t * 2.2) * 0.85 : (t) => Math.exp(-((t * 4) % 1) * 9) * 0.9;
      return grid(x, y, w, h, th) +
        `<path d="${curvePath(x, y, w, h, fn, 700)}" stroke="${th.glow}" stroke-opacity="0.75" stroke-width="1.6" fill="none"/>` +
        `<path d="${curvePath(x, y, w, h, env, 300)}" stroke="${th.goldText}" stroke-width="2.5" fill="none"/>` +
        `<path d="${curvePath(x, y, w, h, (t) => -env(t), 300)}" stroke="${th.goldText}" stroke-width="2.5" fill="none" stroke-opacity="0.5"/>`;
    }
    case 'stereo': {
      const cx = x + w / 2;
      const cy = y + h - 20;
      const r = Math.min(w / 2 - 20, h - 40);
      let dots = '';
      for (let i = 0; i < 700; i++) {
        const a = (rnd() - 0.5) * (60 + 60 * rnd());
        const d = r * Math.sqrt(rnd()) * 0.95;
        const [dx, dy] = polar(cx, cy, d, a);
        dots += `<circle cx="${f(dx)}" cy="${f(dy)}" r="1.3"/>`;
      }
      return grid(x, y, w, h, th, 1, 1) +
        `<path d="${arc(cx, cy, r, -90, 90)}" stroke="${th.line}" stroke-width="2" fill="none"/>` +
        `<path d="${arc(cx, cy, r * 0.66, -90, 90)}" stroke="${th.line}" fill="none"/>` +
        `<line x1="${cx}" y1="${cy}" x2="${cx}" y2="${cy - r}" stroke="${th.line}"/>` +
        `<g fill="${th.goldText}" fill-opacity="0.55">${dots}</g>` +
        `<text x="${f(cx - r + 8)}" y="${cy - 6}" font-size="12" fill="${th.dim}" font-weight="700">L</text>` +
        `<text x="${f(cx + r - 16)}" y="${cy - 6}" font-size="12" fill="${th.dim}" font-weight="700">R</text>`;
    }
    case 'delay': case 'reverb': {
      if (kind === 'delay') {
        let reels = '';
        for (const rx of [x + w * 0.18, x + w * 0.5]) {
          const cy = y + h * 0.45;
          reels += `<circle cx="${f(rx)}" cy="${f(cy)}" r="${f(h * 0.36)}" fill="#0d0f12" stroke="${th.line}" stroke-width="3"/>
            <circle cx="${f(rx)}" cy="${f(cy)}" r="${f(h * 0.27)}" fill="#3b3326"/>
            <circle cx="${f(rx)}" cy="${f(cy)}" r="${f(h * 0.08)}" fill="${th.panel}" stroke="${th.gold}" stroke-width="2"/>`;
          for (let i = 0; i < 3; i++) {
            const [sx, sy] = polar(rx, cy, h * 0.22, i * 120 + rnd() * 40);
            reels += `<circle cx="${f(sx)}" cy="${f(sy)}" r="${f(h * 0.06)}" fill="#0d0f12"/>`;
          }
        }
        let taps = '';
        for (let i = 0; i < 7; i++) {
          const th2 = (h - 50) * Math.pow(0.72, i);
          taps += `<rect x="${f(x + w * 0.7 + i * 36)}" y="${f(y + h - 20 - th2)}" width="8" height="${f(th2)}" rx="4" fill="${th.gold}" opacity="${f(1 - i * 0.1)}"/>`;
        }
        return grid(x, y, w, h, th, 1, 1) + reels +
          `<path d="M${f(x + w * 0.18)} ${f(y + h * 0.81)}L${f(x + w * 0.5)} ${f(y + h * 0.81)}" stroke="#5a4a30" stroke-width="4"/>` + taps;
      }
      const fn = (t) => (rnd() * 0.5 + 0.5) * Math.exp(-t * 3.2) * (t < 0.03 ? t / 0.03 : 1) * 0.95 * 2 - 1;
      return grid(x, y, w, h, th) +
        `<path d="${curvePath(x, y, w, h, fn, 500)}L${x + w} ${y + h}L${x} ${y + h}Z" fill="${th.glow}" fill-opacity="0.25" stroke="${th.goldText}" stroke-width="1.2"/>`;
    }
    case 'vocal': {
      const c = 0.7 + rnd() * 0.1;
      return grid(x, y, w, h, th) + spectrum(x, y, w, h, rnd, th) +
        `<rect x="${f(x + (c - 0.06) * w)}" y="${y}" width="${f(0.12 * w)}" height="${h}" fill="${th.gold}" fill-opacity="0.16"/>` +
        `<path d="${curvePath(x, y, w, h, (t) => -bell(t, c, 0.7, 300) + bell(t, 0.45, 0.3, 40))}" stroke="${th.goldText}" stroke-width="3" fill="none"/>` +
        `<text x="${f(x + c * w)}" y="${y + 24}" text-anchor="middle" font-size="12" letter-spacing="2" fill="${th.goldText}" font-weight="700">S</text>`;
    }
    case 'amp': {
      let grille = `<rect x="${x}" y="${y}" width="${w}" height="${h}" rx="8" fill="#17130e" stroke="${th.line}"/>`;
      for (let i = -h; i < w; i += 9) grille += `<line x1="${f(x + Math.max(0, i))}" y1="${f(y + Math.max(0, -i))}" x2="${f(x + Math.min(w, i + h))}" y2="${f(y + Math.min(h, h - (i + h - w > 0 ? i + h - w : 0)))}" stroke="#3b2f1d" stroke-width="3"/>`;
      return grille + `<rect x="${x + w / 2 - 120}" y="${y + h / 2 - 28}" width="240" height="56" rx="6" fill="url(#plate)" stroke="#5a4a30"/>` +
        `<text x="${x + w / 2}" y="${y + h / 2 + 9}" text-anchor="middle" font-family="DejaVu Serif" font-style="italic" font-size="28" font-weight="700" fill="${th.plateText}">Kavrel</text>`;
    }
    default:
      return grid(x, y, w, h, th);
  }
}

function pictureSvg(product, themeName) {
  const look = LOOK[product.id] || { kind: 'eq', knobs: ['INPUT', 'OUTPUT'] };
  const th = THEMES[themeName];
  const rnd = seeded(product.id + themeName);
  const version = (product.releases[0] || {}).version || '';
  const knobs = look.knobs;
  const display_ = display(look.kind, 36, 86, WIDTH - 160, 250, rnd, th);
  const pitch = (WIDTH - 160) / knobs.length;
  const knobRadius = knobs.length > 4 ? 28 : 34;
  let row = '';
  knobs.forEach((label, i) => { row += knob(36 + pitch * (i + 0.5), 410, knobRadius, 0.15 + rnd() * 0.75, label, th); });
  const levels = [0.5 + rnd() * 0.35, 0.5 + rnd() * 0.35];
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${WIDTH}" height="${HEIGHT}" viewBox="0 0 ${WIDTH} ${HEIGHT}" font-family="DejaVu Sans, Liberation Sans, sans-serif">
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${th.panel}"/><stop offset="1" stop-color="${th.bg}"/></linearGradient>
    <linearGradient id="plate" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="${th.plate[0]}"/><stop offset="1" stop-color="${th.plate[1]}"/></linearGradient>
    <radialGradient id="knob" cx="0.4" cy="0.35" r="0.8"><stop offset="0" stop-color="#4a525e"/><stop offset="1" stop-color="#15181c"/></radialGradient>
    <radialGradient id="knobTop" cx="0.45" cy="0.4" r="0.7"><stop offset="0" stop-color="#3a414b"/><stop offset="1" stop-color="#202429"/></radialGradient>
    <radialGradient id="tube" cx="0.5" cy="0.6" r="0.6"><stop offset="0" stop-color="#ffd38a"/><stop offset="0.45" stop-color="#f08a2c" stop-opacity="0.8"/><stop offset="1" stop-color="#f08a2c" stop-opacity="0"/></radialGradient>
    <linearGradient id="vu" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#f3e2b5"/><stop offset="1" stop-color="#d8bf82"/></linearGradient>
  </defs>
  <rect width="${WIDTH}" height="${HEIGHT}" fill="url(#bg)"/>
  <rect x="0" y="0" width="${WIDTH}" height="64" fill="#000" fill-opacity="0.22"/>
  <line x1="0" y1="64" x2="${WIDTH}" y2="64" stroke="${th.line}"/>
  <circle cx="40" cy="32" r="15" fill="none" stroke="${th.gold}" stroke-width="3.5"/>
  <text x="40" y="38" text-anchor="middle" font-size="16" font-weight="800" fill="${th.goldText}">K</text>
  <text x="66" y="37" font-size="13" letter-spacing="4" font-weight="700" fill="${th.dim}">KAVREL AUDIO</text>
  <rect x="${WIDTH / 2 - 150}" y="12" width="300" height="40" rx="6" fill="url(#plate)" stroke="#000" stroke-opacity="0.4"/>
  <circle cx="${WIDTH / 2 - 138}" cy="32" r="3" fill="#000" fill-opacity="0.35"/><circle cx="${WIDTH / 2 + 138}" cy="32" r="3" fill="#000" fill-opacity="0.35"/>
  <text x="${WIDTH / 2}" y="39" text-anchor="middle" font-size="20" font-weight="800" letter-spacing="5" fill="${th.plateText}">${esc(product.name.toUpperCase())}</text>
  <rect x="${WIDTH - 230}" y="17" width="150" height="30" rx="5" fill="${th.inset}" stroke="${th.line}"/>
  <text x="${WIDTH - 218}" y="37" font-size="13" fill="#e6ebf0">Default</text>
  <text x="${WIDTH - 96}" y="37" font-size="12" fill="${th.dim}">▾</text>
  <rect x="${WIDTH - 70}" y="17" width="24" height="30" rx="5" fill="${th.inset}" stroke="${th.line}"/><text x="${WIDTH - 58}" y="37" text-anchor="middle" font-size="12" font-weight="700" fill="${th.goldText}">A</text>
  <rect x="${WIDTH - 42}" y="17" width="24" height="30" rx="5" fill="${th.inset}" stroke="${th.line}"/><text x="${WIDTH - 30}" y="37" text-anchor="middle" font-size="12" font-weight="700" fill="${th.dim}">B</text>
  ${display_}
  ${meter(WIDTH - 104, 86, 372, levels[0], 'IN', th)}
  ${meter(WIDTH - 62, 86, 372, levels[1], 'OUT', th)}
  ${row}
  <rect x="0" y="${HEIGHT - 30}" width="${WIDTH}" height="30" fill="#000" fill-opacity="0.25"/>
  <text x="24" y="${HEIGHT - 10}" font-size="11" letter-spacing="2" fill="${th.dim}">${esc(product.name.toUpperCase())} ${esc(version)}</text>
  <text x="${WIDTH - 24}" y="${HEIGHT - 10}" text-anchor="end" font-size="11" letter-spacing="2" fill="${th.dim}">OVERSAMPLING 2×   ·   ${esc(product.category.toUpperCase())}</text>
</svg>`;
}

function convert(args) {
  execFileSync(fs.existsSync('/usr/bin/convert') ? '/usr/bin/convert' : 'convert', args, { stdio: 'inherit' });
}

async function main() {
  const catalogue = JSON.parse(fs.readFileSync(path.join(ROOT, 'devserver/catalogue.json'), 'utf8'));
  const only = process.argv.slice(2);
  const products = catalogue.products.filter((p) => !only.length || only.includes(p.id));
  const shots = path.join(ROOT, 'ui/shots');
  const thumbs = path.join(ROOT, 'ui/thumbs');
  fs.mkdirSync(shots, { recursive: true });
  fs.mkdirSync(thumbs, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'krl-pictures-'));

  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
  try {
    const page = await browser.newPage({ viewport: { width: WIDTH, height: HEIGHT }, deviceScaleFactor: 1 });
    for (const product of products) {
      const themes = ['graphite', ...((LOOK[product.id] || {}).themes || [])];
      for (const [i, theme] of themes.entries()) {
        await page.setContent(`<!DOCTYPE html><html><body style="margin:0;background:#000">${pictureSvg(product, theme)}</body></html>`);
        const png = path.join(work, `${product.id}-${theme}.png`);
        await page.screenshot({ path: png, clip: { x: 0, y: 0, width: WIDTH, height: HEIGHT } });
        const name = i === 0 ? product.id : `${product.id}-${i + 1}`;
        convert([png, '-strip', '-interlace', 'Plane', '-sampling-factor', '4:2:0', '-quality', '80', path.join(shots, name + '.jpg')]);
        if (i === 0) {
          convert([png, '-resize', `${THUMB_WIDTH}x`, '-unsharp', '0x0.6', '-strip', '-sampling-factor', '4:2:0', '-quality', '82', path.join(thumbs, name + '.jpg')]);
        }
        console.log('drew', name, theme);
      }
    }
  } finally {
    await browser.close();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

await main();
