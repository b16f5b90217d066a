// Playwright's side of bench/compare: the same operations on the same pages as our driver.
// Usage: node theirs.cjs '<json config>'; prints one JSON object of samples (ms) on stdout.
// COMPARE_STEPS=1 also prints the send loop's steps on stderr.
"use strict";
const cfg = JSON.parse(process.argv[2]);
const { chromium } = require(cfg.modules + "/playwright-core");

const now = () => performance.now();
const epochMs = () => performance.timeOrigin + performance.now();

async function main() {
  const out = {};
  let t = now();
  const browser = await chromium.launch({ executablePath: cfg.chrome, headless: cfg.headless });
  const page = await browser.newPage();
  await page.goto(cfg.base + "/a", { waitUntil: "load" });
  out.launch = [now() - t];

  out.evaluate = [];
  for (let i = 0; i < cfg.evaluate; i++) {
    t = now();
    await page.evaluate((x) => x + 1, 41);
    out.evaluate.push(now() - t);
  }

  out.key = [];
  for (let i = 0; i < cfg.key; i++) {
    t = now();
    await page.keyboard.press("Enter");
    out.key.push(now() - t);
  }

  out.navigate = [];
  for (let i = 0; i < cfg.navigate; i++) {
    t = now();
    await page.goto(cfg.base + (i % 2 ? "/a" : "/b"), { waitUntil: "load" });
    out.navigate.push(now() - t);
  }

  // From the element's appearance (the page notes it on the epoch clock) to found.
  out.find = [];
  for (let i = 0; i < cfg.find; i++) {
    await page.goto(cfg.base + "/late", { waitUntil: "commit" });
    await page.waitForSelector("#late", { state: "attached" });
    const found = epochMs();
    out.find.push(found - (await page.evaluate(() => window.appearedAt)));
  }

  out.click = [];
  await page.goto(cfg.base + "/click", { waitUntil: "load" });
  for (let i = 0; i < cfg.click; i++) {
    const button = await page.$("#b");
    t = now();
    await button.click();
    out.click.push(now() - t);
  }
  if ((await page.evaluate(() => window.clicks)) !== cfg.click) throw new Error("clicks lost");

  // The send loop's sequence per contact, as a Playwright user would write it.
  const typing = eval("(" + cfg.typingScript + ")");
  const linkSelector = cfg.linkSelector;
  t = now();
  const steps = {};
  let s = now();
  const step = (name) => {
    steps[name] = (steps[name] || 0) + now() - s;
    s = now();
  };
  for (const c of cfg.contacts) {
    s = now();
    await page.goto(c.address, { waitUntil: "load" });
    step("goto");
    const link = await page.waitForSelector(linkSelector, { timeout: 10000 });
    step("findLink");
    await link.click();
    step("click");
    await page.waitForSelector("#main", { timeout: 10000 });
    step("findMain");
    await page.waitForLoadState("load");
    step("load");
    await page.evaluate(typing, c.message);
    step("type");
    await page.keyboard.press("Enter");
    step("enter");
    const left = await page.evaluate((lines) => {
      const box = document.querySelector("#main div[contenteditable='true']");
      return box && !lines.some((l) => box.textContent.includes(l.trim()));
    }, c.lines);
    if (!left) throw new Error("not sent: " + c.address);
  }
  out.sendLoop = now() - t;
  if (process.env.COMPARE_STEPS) console.error(JSON.stringify(steps));

  await browser.close();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
