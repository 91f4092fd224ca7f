// The AI chat panel streaming a reply in the real page, against the chat fake.
//
// ai_first_token_to_screen: from the moment the fake writes the first text event of a streamed answer to the moment
// that text is in the reply's bubble (the panel writes streamed text at the next animation frame); median over 20
// replies. Both sides read the same wall clock. Target: at most 50 ms.
// ai_stream_longest_frame: the longest gap between animation frames while 30,000 characters arrive in 3,000 events
// (one every millisecond or so), from the first text event to the end of the reply; median of 3 replies. Target: at
// most 50 ms.
import { startDisplay, startApp } from '../tests/e2e/harness.mjs';
import { startChatFake } from '../tests/fakes/chat.mjs';

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// 30,000 characters of mixed text with a line break now and then
function longText() {
  const line = '流式输出的一行文字，mixed with some ASCII words 0123456789。\n';
  return line.repeat(Math.ceil(30000 / line.length)).slice(0, 30000);
}

export async function run(report) {
  const display = await startDisplay({ wm: false });
  const chat = await startChatFake();
  const app = await startApp({ display, env: chat.aiEnv });
  try {
    await app.waitForReady();
    await app.eval('main', `saveConfig({ ...loadConfig(), baseURL: ${JSON.stringify(chat.url)}, model: 'bench', apiKey: 'sk-bench', chatMode: 'native', enableThink: false });
      if (!document.getElementById('rightSidebar').classList.contains('open')) App.ui.toggleRightSidebar();
      // the wall-clock time at which the streaming reply's bubble first holds text
      const area = document.getElementById('aiChatHistory');
      window.__firstText = null;
      new MutationObserver(() => {
        if (window.__firstText !== null) return;
        const bubble = area.querySelector('.ai-msg-row.assistant.streaming .ai-msg.assistant');
        if (bubble && bubble.textContent !== '') window.__firstText = Date.now();
      }).observe(area, { subtree: true, childList: true, characterData: true });
      // frame gaps from the first text event to the end of the reply
      window.__gaps = [];
      let running = false;
      let last = null;
      const loop = (t) => {
        if (!running) return;
        if (last !== null) window.__gaps.push(t - last);
        last = t;
        requestAnimationFrame(loop);
      };
      App.aiEvents.on('ai:stream', () => {
        if (running || !window.__measureFrames) return;
        running = true;
        last = null;
        requestAnimationFrame(loop);
      });
      App.aiEvents.on('ai:complete', () => { running = false; });
      return true;`);
    const waitReply = () => app.eval('main', `while (App.agent.isProcessing) await new Promise((r) => setTimeout(r, 10));
      return App.agent.getHistory().at(-1).content;`);

    const firsts = [];
    for (let k = 0; k < 22; k++) {
      let written = null;
      chat.next('script', { content: '第一段文字，然后是更多的内容。', pieces: 3, firstByteDelay: 150, chunkDelay: 20,
        onWrite: (i) => { if (i === 0) written = Date.now(); } });
      await app.eval('main', `window.__firstText = null; App.agent.sendMessage('问题 ${k}'); return true;`);
      const content = await waitReply();
      if (content !== '第一段文字，然后是更多的内容。') throw new Error(`unexpected reply: ${content}`);
      const seen = await app.eval('main', 'return window.__firstText');
      if (written === null || seen === null) throw new Error('the first text was not seen');
      if (k >= 2) firsts.push(seen - written);
      // a fresh session now and then keeps the chat area small
      if (k % 8 === 7) await app.eval('main', 'App.agent.newSession(); return true;');
    }
    report('ai_first_token_to_screen', median(firsts), 'ms');

    const text = longText();
    const longest = [];
    for (let k = 0; k < 3; k++) {
      await app.eval('main', 'App.agent.newSession(); window.__gaps = []; window.__measureFrames = true; return true;');
      chat.next('script', { content: text, pieces: 3000, chunkDelay: 1 });
      await app.eval('main', `App.agent.sendMessage('长回答 ${k}'); return true;`);
      const content = await waitReply();
      if (content.length !== text.length) throw new Error(`the long reply arrived with ${content.length} characters`);
      const gaps = await app.eval('main', 'window.__measureFrames = false; return window.__gaps;');
      if (gaps.length < 10) throw new Error(`only ${gaps.length} frames while streaming`);
      longest.push(Math.max(...gaps));
    }
    report('ai_stream_longest_frame', median(longest), 'ms');
  } finally {
    await app.stop();
    await chat.stop();
    await display.stop();
    app.home.remove();
  }
}
