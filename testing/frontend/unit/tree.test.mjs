// The front end's file tree: the build check refuses a tree with a file missing or empty, and
// the QR encoder's provenance record names the encoder file as it is.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { cpSync, mkdtempSync, readFileSync, rmSync, truncateSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const frontend = resolve(here, "../../../app/frontend");
const script = resolve(here, "../check-tree.cmake");

function check(folder) {
  return spawnSync("cmake", [`-DFOLDER=${folder}`, "-P", script], { encoding: "utf8" });
}

test("the build check passes the tree and refuses one with a file missing or empty", (t) => {
  assert.equal(check(frontend).status, 0, check(frontend).stderr);
  const cases = [
    ["problem-report.mjs", (p) => rmSync(p), "missing"],
    ["flags/mk.png", (p) => rmSync(p), "missing"],
    ["vendor/qr-encoder.manifest.json", (p) => truncateSync(p, 0), "empty"],
    ["quilo-mark.svg", (p) => truncateSync(p, 0), "empty"],
  ];
  for (const [file, spoil, word] of cases) {
    const copy = mkdtempSync(join(tmpdir(), "quilo-frontend-"));
    t.after(() => rmSync(copy, { recursive: true, force: true }));
    cpSync(frontend, copy, { recursive: true });
    spoil(join(copy, file));
    const run = check(copy);
    assert.notEqual(run.status, 0, file);
    assert.match(run.stderr, new RegExp(`${file.replace(/[./]/g, "\\$&")} \\(${word}\\)`));
  }
});

test("the QR encoder's provenance record names the encoder file's digest", () => {
  const manifest = JSON.parse(readFileSync(join(frontend, "vendor/qr-encoder.manifest.json"), "utf8"));
  assert.equal(manifest.schema, "quilo-offline-login-qr-v1");
  assert.equal(manifest.license, "MIT");
  const digest = createHash("sha256").update(readFileSync(join(frontend, "vendor/qr-encoder.mjs"))).digest("hex");
  assert.equal(manifest.encoder.sha256, digest);
});
