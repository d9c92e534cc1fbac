import { bridge, report, outcome, painted } from "./lib.mjs";

const b = bridge();
const data = await (await fetch("data.json")).json();
await report("style " + getComputedStyle(document.body).color);
await report("fetch " + data.kind);
await report("uuid " + (/^[0-9a-f-]{36}$/.test(crypto.randomUUID()) ? "ok" : "bad"));
await report("global " + (Object.isFrozen(b) ? "frozen" : "open"));
await report("echo " + await outcome(b.echo({ a: [1, "two", true] })));
await report("fail " + await outcome(b.fail("no such thing")));
await report("missing-arg " + await outcome(b.echo()));
await report("wrong-type " + await outcome(b.fail(7)));
await report("extra-arg " + await outcome(b.report("x", "y")));
const raw = window.webkit.messageHandlers.quiloBridge;
await report("no-secret " + await outcome(raw.postMessage(["0", JSON.stringify({ method: "echo", args: [1] })])));
await report("not-array " + await outcome(raw.postMessage("echo")));

// 40 calls at once; each rendezvous answers only when a full pool of them waits together.
const calls = [];
for (let i = 0; i < 40; i++) calls.push(b.rendezvous(i));
const answers = await Promise.all(calls);
const distinct = new Set(answers);
const inOrder = answers.every((v, i) => v === i);
await report("concurrent " + answers.length + " " + distinct.size + " " + (inOrder ? "matched" : "mixed"));
document.getElementById("line").textContent = "answered " + answers.length;
await painted();
await report("painted");
