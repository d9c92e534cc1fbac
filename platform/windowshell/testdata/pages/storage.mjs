import { report } from "./lib.mjs";

await report("stored " + localStorage.getItem("quilo.test.key"));
localStorage.setItem("quilo.test.key", "kept-value");
await report("set");
