// Renders tools/logo.svg into assets/logo.png: 512 x 512 pixels, RGBA, transparent outside the tile.
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launchChromium } from './chromium.mjs';

const SIZE = 512;
const source = fileURLToPath(new URL('logo.svg', import.meta.url));
const target = fileURLToPath(new URL('../assets/logo.png', import.meta.url));

const browser = await launchChromium({ viewport: { width: SIZE, height: SIZE }, deviceScaleFactor: 1 });
try {
  const page = await browser.context.newPage();
  await page.setContent(
    `<style>html,body{margin:0;background:transparent}svg{display:block}</style>${fs.readFileSync(source, 'utf8')}`,
  );
  await page.screenshot({ path: target, omitBackground: true });
} finally {
  await browser.close();
}
