// Renders the product icon and logo to the PNG files the console embeds.
// The PNGs are committed; run this again only when the drawing changes:
//   node tests/web/tools/artwork.mjs
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser } from '../harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(here, '../../../static/images');

// The mark: an orange tile carrying a "T" followed by a prompt cursor, so it
// reads both as the initial and as a console waiting for input.
function mark({ size, rich }) {
  const defs = rich
    ? `<defs>
         <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
           <stop offset="0" stop-color="#fb923c"/><stop offset="1" stop-color="#ea580c"/>
         </linearGradient>
         <filter id="lift" x="-20%" y="-20%" width="140%" height="140%">
           <feDropShadow dx="0" dy="3" stdDeviation="3" flood-color="#7c2d12" flood-opacity="0.35"/>
         </filter>
       </defs>`
    : '';
  const fill = rich ? 'url(#tile)' : '#f97316';
  const filter = rich ? 'filter="url(#lift)"' : '';
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 128 128" style="display:block">
    ${defs}
    <rect x="6" y="6" width="116" height="116" rx="28" fill="${fill}" ${filter}/>
    <rect x="26" y="30" width="64" height="16" rx="5" fill="#fff"/>
    <rect x="50" y="30" width="16" height="66" rx="5" fill="#fff"/>
    <rect x="76" y="84" width="26" height="12" rx="4" fill="#211d1a"/>
  </svg>`;
}

function logo({ height, rich }) {
  return `<div style="display:inline-flex;align-items:center;gap:${height * 0.16}px;height:${height}px;padding-right:${height * 0.08}px;
      font-family:Lato,'DejaVu Sans',sans-serif;line-height:1">
    ${mark({ size: height, rich })}
    <div style="display:flex;flex-direction:column;gap:${height * 0.05}px">
      <span style="font-weight:900;font-size:${height * 0.42}px;color:#ea580c;letter-spacing:-0.01em">Tolvane</span>
      <span style="font-weight:600;font-size:${height * 0.24}px;color:#8a7f73;letter-spacing:0.18em;text-transform:uppercase">Manager</span>
    </div>
  </div>`;
}

const items = [
  { file: 'Tolvane_Manager_Icon_Clean.png', html: mark({ size: 128, rich: false }) },
  { file: 'Tolvane_Manager_Icon.png', html: mark({ size: 512, rich: true }) },
  { file: 'Tolvane_Manager_Logo_Clean.png', html: logo({ height: 160, rich: false }) },
  { file: 'Tolvane_Manager_Logo.png', html: logo({ height: 256, rich: true }) },
];

const browser = await launchBrowser();
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  for (const item of items) {
    await page.setContent(`<!doctype html><body style="margin:0;background:transparent">
      <div id="art" style="display:inline-block;line-height:0">${item.html}</div></body>`);
    await page.locator('#art').screenshot({ path: path.join(out, item.file), omitBackground: true });
    console.log('wrote', item.file);
  }
} finally {
  await browser.close();
}
