import { report } from "./lib.mjs";

await report("after " + location.pathname + location.search);
