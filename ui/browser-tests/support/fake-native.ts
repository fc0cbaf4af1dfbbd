// Stands in for the window's command handler inside a plain browser: an init
// script that defines `window.webkit.messageHandlers.velk` before the page
// loads. It records every message in `window.__velkCalls` and answers from a
// table of command name -> {value} or {error}; a command missing from the
// table is answered the way the native side answers an unknown command.

export type FakeAnswer = { value: unknown } | { error: string };

export interface RecordedCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function fakeNativeScript(answers: Record<string, FakeAnswer>): string {
  return `(() => {
    const answers = ${JSON.stringify(answers)};
    const calls = [];
    Object.defineProperty(window, "__velkCalls", { value: calls });
    window.webkit = { messageHandlers: { velk: {
      postMessage(message) {
        calls.push(JSON.parse(JSON.stringify(message)));
        const answer = answers[message.cmd];
        if (!answer) return Promise.reject(new Error("Command " + message.cmd + " not found"));
        if ("error" in answer) return Promise.reject(new Error(answer.error));
        return Promise.resolve(answer.value);
      },
    } } };
  })();`;
}
