// Timer: /timer starts a countdown in this client; everyone sees its start
// and its end in the chat. The countdown itself lives only here, so it stops
// when the person who started it leaves.
const MAX_MS = 14400000;
const MIN_MS = 1000;
const MAX_RUNNING = 3;
const LABEL_MAX = 60;
const USAGE = 'Usage: /timer 5m [label], /timer list, /timer cancel [label]. Durations: 90s, 5m, 1h30m, 1:30, or minutes.';

export function parseDuration(token) {
	const t = String(token).trim().toLowerCase();
	let ms = null;
	let m;
	if ((m = /^(\d{1,3})$/.exec(t))) ms = Number(m[1]) * 60000;
	else if ((m = /^(\d{1,3}):([0-5]\d)$/.exec(t))) ms = Number(m[1]) * 60000 + Number(m[2]) * 1000;
	else if ((m = /^(?:(\d{1,2})h)?(?:(\d{1,3})m)?(?:(\d{1,5})s)?$/.exec(t)) && (m[1] || m[2] || m[3]))
		ms = Number(m[1] || 0) * 3600000 + Number(m[2] || 0) * 60000 + Number(m[3] || 0) * 1000;
	return ms !== null && ms >= MIN_MS && ms <= MAX_MS ? ms : null;
}

export function humanDuration(ms) {
	const total = Math.round(ms / 1000);
	const h = Math.floor(total / 3600);
	const min = Math.floor((total % 3600) / 60);
	const s = total % 60;
	const parts = [];
	if (h) parts.push(h + ' h');
	if (min) parts.push(min + ' min');
	if (s || parts.length === 0) parts.push(s + ' s');
	return parts.join(' ');
}

const describe = (t) => (t.label ? t.label + ', ' + humanDuration(t.duration) : humanDuration(t.duration));
const reason = (e) => (e && e.message) || 'not in a meeting';

const definition = {
	activate(api) {
		const running = [];
		api.chat.onCommand('timer', async ({ args }) => {
			const text = String(args || '').trim();
			if (text === '' || text.toLowerCase() === 'help') return USAGE;
			const word = text.split(/\s+/)[0];
			const rest = text.slice(word.length).trim();
			const action = word.toLowerCase();
			if (action === 'list') {
				if (running.length === 0) return 'No timers running. Start one with /timer 5m [label].';
				const now = Date.now();
				return running.map((t) => (t.label || 'Timer') + ': ' + humanDuration(Math.max(1000, t.end - now)) + ' left').join(' · ');
			}
			if (action === 'cancel' || action === 'stop') {
				let index = -1;
				for (let i = running.length - 1; i >= 0; i--) {
					if (!rest || running[i].label.toLowerCase() === rest.toLowerCase()) {
						index = i;
						break;
					}
				}
				if (index < 0) return rest ? 'No running timer called "' + rest + '".' : 'No timers running.';
				const [timer] = running.splice(index, 1);
				clearTimeout(timer.timeout);
				try {
					await api.chat.post('⏱ Timer cancelled: ' + describe(timer));
				} catch (e) {
					return 'Timer cancelled, but the cancellation could not be posted: ' + reason(e) + '.';
				}
				return undefined;
			}
			const duration = parseDuration(word);
			if (duration === null) return 'Not a duration: "' + word + '". ' + USAGE;
			if (running.length >= MAX_RUNNING) return 'You already have 3 timers running. Cancel one with /timer cancel.';
			const timer = { duration, label: rest.slice(0, LABEL_MAX), end: 0, timeout: null };
			try {
				await api.chat.post('⏱ Timer started: ' + describe(timer));
			} catch (e) {
				return "Couldn't start the timer: " + reason(e) + '.';
			}
			timer.end = Date.now() + duration;
			timer.timeout = setTimeout(() => {
				const i = running.indexOf(timer);
				if (i >= 0) running.splice(i, 1);
				const post = timer.label ? "⏱ Time's up: " + timer.label + ' (' + humanDuration(duration) + ')' : "⏱ Time's up: " + humanDuration(duration);
				api.chat.post(post).catch((e) => api.log.warn("Time's up for " + describe(timer) + ' could not be posted: ' + ((e && (e.code || e.message)) || String(e))));
			}, duration);
			running.push(timer);
			return undefined;
		});
	}
};

export default globalThis.__tavixRegister ? globalThis.__tavixRegister(definition) : definition;
