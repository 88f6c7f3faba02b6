// Reactions: an emoji picked from the toolbar floats up over the meeting for
// everyone. The logic frame checks and limits picks, shows them here at once
// and sends them lossy; the sender's name comes from the room, never from the
// message.
const EMOJI = ['👍', '❤️', '😂', '🎉', '👏', '🤔', '👀', '🔥'];
const PER_SECOND = 4;
const SHOW_MS = 2600;

function logic(api) {
	const fx = api.ui.channel('fx');
	const picker = api.ui.channel('picker');
	const sent = [];
	const show = (emoji, name) => fx.postMessage({ kind: 'react', emoji, name });
	picker.onMessage((m) => {
		if (!m || m.kind !== 'pick' || !EMOJI.includes(m.emoji)) return;
		const now = Date.now();
		while (sent.length && now - sent[0] > 1000) sent.shift();
		if (sent.length >= PER_SECOND) return;
		sent.push(now);
		const self = api.meeting.self;
		show(m.emoji, self && self.name ? self.name : 'You');
		api.data.publish('emoji', { e: m.emoji, t: now }, { reliable: false }).catch((e) => {
			if (e && e.code === 'unavailable') return;
			api.log.warn('publish failed', e && e.message);
		});
	});
	api.data.on('emoji', (m) => {
		if (m.sender && m.sender.isLocal) return;
		const self = api.meeting.self;
		if (self && m.sender && m.sender.identity === self.identity) return;
		const e = m.json && m.json.e;
		if (!EMOJI.includes(e)) return;
		show(e, (m.sender && m.sender.name) || '');
	});
}

const PICKER_STYLE =
	'.row{display:flex;gap:4px;padding:8px;border-radius:14px;background:linear-gradient(180deg,rgba(40,42,48,.96),rgba(26,27,31,.96));border:1px solid rgba(255,255,255,.08);box-shadow:0 8px 24px rgba(0,0,0,.35);box-sizing:border-box;width:100%;height:100%;align-items:center}' +
	'button{width:32px;height:32px;padding:0;border:0;border-radius:8px;background:transparent;font-size:22px;line-height:32px;cursor:pointer;transition:transform 100ms,background-color 100ms}' +
	'button:hover,button:focus-visible{background:rgba(255,255,255,.08);transform:scale(1.15);outline:none}' +
	'button:active{transform:scale(.95)}';

function mountPicker(surface) {
	const doc = surface.root.ownerDocument;
	const style = doc.createElement('style');
	style.textContent = PICKER_STYLE;
	doc.head.append(style);
	const row = doc.createElement('div');
	row.className = 'row';
	row.setAttribute('role', 'group');
	row.setAttribute('aria-label', 'Pick a reaction');
	for (const emoji of EMOJI) {
		const b = doc.createElement('button');
		b.type = 'button';
		b.textContent = emoji;
		b.setAttribute('aria-label', 'React with ' + emoji);
		b.addEventListener('click', () => surface.channel.postMessage({ kind: 'pick', emoji }));
		row.append(b);
	}
	surface.root.append(row);
	row.firstChild.focus();
}

const OVERLAY_STYLE =
	'.layer{position:fixed;inset:0;overflow:hidden;pointer-events:none}' +
	'.r{position:absolute;bottom:96px;display:flex;flex-direction:column;align-items:center;animation:rise 2600ms cubic-bezier(.2,.7,.3,1) forwards}' +
	'.e{font-size:34px;filter:drop-shadow(0 2px 4px rgba(0,0,0,.4))}' +
	'.n{font:600 11px system-ui,sans-serif;color:#fff;background:rgba(0,0,0,.55);border-radius:999px;padding:1px 6px;margin-top:2px}' +
	'@keyframes rise{0%{transform:translateY(0) scale(.7);opacity:0}12%{transform:translateY(-20px) scale(1);opacity:1}100%{transform:translateY(-260px) scale(1.05);opacity:0}}' +
	'@media (prefers-reduced-motion: reduce){.r{animation-duration:1200ms}}';

function mountOverlay(surface) {
	const doc = surface.root.ownerDocument;
	const style = doc.createElement('style');
	style.textContent = OVERLAY_STYLE;
	doc.head.append(style);
	const layer = doc.createElement('div');
	layer.className = 'layer';
	layer.setAttribute('aria-live', 'polite');
	surface.root.append(layer);
	surface.channel.onMessage((m) => {
		if (!m || m.kind !== 'react' || !EMOJI.includes(m.emoji)) return;
		const el = doc.createElement('div');
		el.className = 'r';
		const lane = 16 + Math.random() * 68;
		el.style.left = 'calc(' + lane + '% - 20px)';
		const e = doc.createElement('div');
		e.className = 'e';
		e.textContent = m.emoji;
		el.append(e);
		const first = String(m.name || '').split(' ')[0];
		if (first) {
			const n = doc.createElement('div');
			n.className = 'n';
			n.textContent = first;
			el.append(n);
		}
		layer.append(el);
		setTimeout(() => el.remove(), SHOW_MS + 100);
	});
}

const definition = {
	activate: logic,
	mountSurface(api, surface) {
		if (surface.kind === 'popover') mountPicker(surface);
		else mountOverlay(surface);
	}
};

export default globalThis.__tavixRegister ? globalThis.__tavixRegister(definition) : definition;
