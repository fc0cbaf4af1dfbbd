// Stands in for the window's command handler inside a plain browser: an init
// script that defines `window.webkit.messageHandlers.velk` before the page
// loads. It records every message in `window.__velkCalls` and answers from a
// table of command name -> answer; a command missing from the table is
// answered the way the native side answers an unknown command.
//
// An answer is {value} or {error}, optionally after `delayMs`, or {pending}
// for one that never settles. A list of answers is used one after another,
// its last one repeating. `window.__velkAnswer(cmd, answer)` replaces a
// command's answer while the page runs.

export type FakeAnswer =
  | { value: unknown; delayMs?: number }
  | { error: string; delayMs?: number }
  | { pending: true };

export type FakeAnswers = Record<string, FakeAnswer | FakeAnswer[]>;

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function fakeNativeScript(answers: FakeAnswers): string {
  return `(() => {
    const answers = ${JSON.stringify(answers)};
    const calls = [];
    Object.defineProperty(window, "__velkCalls", { value: calls });
    Object.defineProperty(window, "__velkAnswer", { value: (cmd, answer) => { answers[cmd] = answer; } });
    const next = (cmd) => {
      const entry = answers[cmd];
      if (!Array.isArray(entry)) return entry;
      return entry.length > 1 ? entry.shift() : entry[0];
    };
    const settle = (answer) => {
      if ("pending" in answer) return new Promise(() => {});
      const result = "error" in answer ? () => Promise.reject(new Error(answer.error)) : () => Promise.resolve(answer.value);
      if (!answer.delayMs) return result();
      return new Promise((resolve) => setTimeout(resolve, answer.delayMs)).then(result);
    };
    window.webkit = { messageHandlers: { velk: {
      postMessage(message) {
        calls.push(JSON.parse(JSON.stringify(message)));
        const answer = next(message.cmd);
        if (!answer) return Promise.reject(new Error("Command " + message.cmd + " not found"));
        return settle(answer);
      },
    } } };
  })();`;
}
