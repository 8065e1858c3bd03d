// Writing-assistant requests through the AI service of the cloud account: one start, then a
// poll every 2 seconds until the text is there, for at most 240 seconds.
import { invoke } from "./native.js";
import { isObject } from "./shared.js";

const tooSlow = "Die KI benötigt länger. Bitte später erneut versuchen.";
const pending = new Set(["queued", "running"]);


function request(payload) {
  return invoke("cloud_managed_ai", { payload });
}

export async function managedGenerate(mode, message, draft, instruction, examples = []) {
  const requestId = crypto.randomUUID();
  let answer = await request({ operation: "start", requestId, mode, message, draft, instruction, examples });
  const deadline = performance.now() + 240000;
  while (isObject(answer) && pending.has(answer.status) && performance.now() < deadline) {
    await new Promise((resolve) => setTimeout(resolve, 2000));
    answer = await request({ operation: "poll", requestId });
  }
  if (!isObject(answer) || answer.status !== "completed" || typeof answer.text !== "string" || answer.text === "") {
    const error = isObject(answer) && typeof answer.error === "string" && answer.error ? answer.error : tooSlow;
    throw new Error(error);
  }
  return answer.text;
}
