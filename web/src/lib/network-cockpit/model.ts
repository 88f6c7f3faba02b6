// The network cockpit's derivations: the health scores and their trends, the
// text formats, the track table cells and the per-window pipeline rows. The
// core delivers raw figures; everything shown is computed here.

export interface StageMetrics {
	width?: number | null;
	height?: number | null;
	fps?: number | null;
	kbps?: number | null;
}
export interface CaptureState {
	state?: string | null;
	fps?: number | null;
	occlusionPct?: number | null;
	cpu?: { lockCopyMs?: number | null; convertMs?: number | null; captureFrameReturnMs?: number | null } | null;
}
export interface ReceiverFreeze {
	freezeCount?: number | null;
	framesDropped?: number | null;
	qualityLimitationReason?: string | null;
}
export interface StageReport {
	reporterId: string;
	receivedAtMs?: number | null;
	metrics?: StageMetrics | null;
}
export interface Track {
	sid: string;
	name: string;
	rawTrackName?: string | null;
	windowId?: number | null;
	ownerIdentity?: string | null;
	kind: string;
	direction: string;
	width?: number | null;
	height?: number | null;
	fps?: number | null;
	streamState?: string | null;
	codecImpl?: string | null;
	actualKbps?: number | null;
	targetKbps?: number | null;
	qualityLimitation?: string | null;
	softwareEncoder?: boolean | null;
	packetsLost?: number | null;
	framesEncoded?: number | null;
	keyFramesEncoded?: number | null;
	framesDecoded?: number | null;
	keyFramesDecoded?: number | null;
	framesDropped?: number | null;
	nackCount?: number | null;
	pliCount?: number | null;
	firCount?: number | null;
	jitterBufferMs?: number | null;
	jitterBufferTargetMs?: number | null;
	jitterBufferMinimumMs?: number | null;
	glassToGlassMs?: number | null;
	glassToGlassEstimateMs?: number | null;
	grabbed?: StageMetrics | null;
	encodedSent?: StageMetrics | null;
	received?: StageMetrics | null;
	decoded?: StageMetrics | null;
	displayEnqueued?: StageMetrics | null;
	captureState?: CaptureState | null;
	receiverFreeze?: ReceiverFreeze | null;
	remoteGrabbed?: StageReport | null;
	remoteEncodedSent?: StageReport | null;
	remoteReceived?: StageReport | null;
	remoteDecoded?: StageReport | null;
	remoteCaptureState?: { reporterId: string; state?: CaptureState | null } | null;
	remoteReceiverFreeze?: { reporterId: string; metrics?: ReceiverFreeze | null } | null;
	remoteLifecycle?: { reporterId: string; lifecycle: string } | null;
}
export interface Sample {
	tMs: number;
	rttMs?: number | null;
	jitterMs?: number | null;
	lossPct?: number | null;
	sendKbps?: number | null;
	recvKbps?: number | null;
}
export interface Finding {
	severity: string;
	title: string;
	evidence: string;
	recommendation: string;
}
export interface Snapshot {
	connected: boolean;
	roomName: string | null;
	serverHost: string | null;
	localIdentity: string | null;
	reconnectCount: number;
	quality: { identity: string; quality: string }[];
	peerRttMs: number | null;
	history: Sample[];
	tracks: Track[];
	nativeStartup: unknown[];
	analysis: Finding[];
}
export interface JournalEntry {
	tMs: number;
	category: string;
	message: string;
}

export const emptySnapshot = (): Snapshot => ({
	connected: false,
	roomName: null,
	serverHost: null,
	localIdentity: null,
	reconnectCount: 0,
	quality: [],
	peerRttMs: null,
	history: [],
	tracks: [],
	nativeStartup: [],
	analysis: []
});

export const thresholds = {
	highRttMs: 150,
	highJitterMs: 30,
	highLossPct: 2,
	highJitterBufferMs: 80,
	flappingReconnects: 2,
	mediaPipelineBudgetMs: 18
} as const;
export const journalLimit = 500;

export const DASH = '—';

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

// --- Text formats ---

export function rateText(kbps: number | null | undefined): string {
	if (!finite(kbps)) return DASH;
	if (kbps >= 1000) return `${(kbps / 1000).toFixed(2)} Mbps`;
	return `${Math.round(kbps)} kbps`;
}
export function fpsText(fps: number | null | undefined): string {
	if (!finite(fps)) return DASH;
	return `${fps > 0 && fps < 10 ? fps.toFixed(1) : fps.toFixed(0)} fps`;
}
export function msText(ms: number | null | undefined): string {
	if (!finite(ms)) return DASH;
	return `${ms < 10 ? ms.toFixed(2) : ms.toFixed(1)} ms`;
}
export function pctText(pct: number | null | undefined): string {
	if (!finite(pct)) return DASH;
	return `${pct.toFixed(0)}%`;
}
export function ageText(nowMs: number, atMs: number | null | undefined): string {
	if (!finite(atMs)) return DASH;
	const age = Math.max(0, nowMs - atMs);
	if (age < 1500) return 'now';
	if (age < 60_000) return `${Math.round(age / 1000)}s ago`;
	return `${Math.round(age / 60_000)}m ago`;
}
export function sizeRateText(m: StageMetrics | null | undefined): string {
	const size = m && finite(m.width) && finite(m.height) ? `${m.width}×${m.height}` : DASH;
	return `${size} · ${fpsText(m?.fps)}`;
}
export function clockText(tMs: number): string {
	const d = new Date(tMs);
	const two = (n: number) => String(n).padStart(2, '0');
	return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

// --- Scores ---

const clamp01 = (x: number) => Math.min(1, Math.max(0, x));
const lerp = (a: number, b: number, t: number) => a + (b - a) * clamp01(t);
const span = (a: number, b: number) => (b - a === 0 ? 1 : b - a);

/** 100 at or below `good`, 62 at `warn`, towards 18 near `bad`, 8 at or above `bad`. */
export function fallingScore(value: number, good: number, warn: number, bad: number): number {
	if (value <= good) return 100;
	if (value >= bad) return 8;
	if (value <= warn) return lerp(100, 62, (value - good) / span(good, warn));
	return lerp(62, 18, (value - warn) / span(warn, bad));
}
export function ratioScore(r: number): number {
	if (r >= 1.15) return 100;
	if (r >= 1) return lerp(86, 100, (r - 1) / 0.15);
	if (r >= 0.75) return lerp(62, 86, (r - 0.75) / 0.25);
	if (r >= 0.45) return lerp(34, 62, (r - 0.45) / 0.3);
	return lerp(10, 34, r / 0.45);
}
const finalScore = (s: number) => Math.round(Math.min(100, Math.max(0, s)));

function recent(history: Sample[], get: (s: Sample) => number | null | undefined): number | null {
	const values = history.slice(-20).map(get).filter(finite);
	if (values.length === 0) return null;
	return values.reduce((a, b) => a + b, 0) / values.length;
}
function highest(values: (number | null | undefined)[]): number | null {
	const f = values.filter(finite);
	return f.length === 0 ? null : Math.max(...f);
}

export type GaugeState = 'known' | 'estimated' | 'unknown';
export type Tone = 'empty' | 'poor' | 'strained' | 'steady' | 'perfect';
export interface Gauge {
	id: string;
	label: string;
	score: number | null;
	value: string;
	detail: string;
	state: GaugeState;
	tone: Tone;
	trend: (number | null)[];
}

export function toneOf(score: number | null): Tone {
	if (score === null) return 'empty';
	if (score < 42) return 'poor';
	if (score < 66) return 'strained';
	if (score < 88) return 'steady';
	return 'perfect';
}
export const stateLabel = (s: GaugeState) => (s === 'known' ? 'live' : s === 'estimated' ? 'est.' : 'unknown');

function gauge(id: string, label: string, score: number | null, value: string, detail: string, state: GaugeState): Gauge {
	const s = score === null ? null : finalScore(score);
	return { id, label, score: s, value: state === 'unknown' ? DASH : value, detail, state, tone: toneOf(s), trend: [] };
}

const latencyFromRtt = (rtt: number, buffer: number) => rtt / 2 + buffer + thresholds.mediaPipelineBudgetMs;
const LATENCY_CURVE = [45, 173, 320] as const;

export function latencyGauge(snap: Snapshot): Gauge {
	const g2g = highest(snap.tracks.map((t) => t.glassToGlassMs));
	if (g2g !== null) return gauge('latency', 'Latency', fallingScore(g2g, 45, 150, 320), `${g2g.toFixed(0)} ms`, 'glass-to-glass', 'known');
	const est = highest(snap.tracks.map((t) => t.glassToGlassEstimateMs));
	if (est !== null) return gauge('latency', 'Latency', fallingScore(est, 45, 150, 320), `~${est.toFixed(0)} ms`, 'glass-to-glass estimate', 'estimated');
	const rtt = recent(snap.history, (s) => s.rttMs);
	if (rtt === null) return gauge('latency', 'Latency', null, DASH, 'waiting for RTT', 'unknown');
	const buffer = highest(snap.tracks.map((t) => t.jitterBufferMs)) ?? 0;
	const estimate = latencyFromRtt(rtt, buffer);
	return gauge(
		'latency',
		'Latency',
		fallingScore(estimate, ...LATENCY_CURVE),
		`~${estimate.toFixed(0)} ms`,
		buffer > 0 ? 'RTT/2 + receive buffer' : 'RTT/2 + media budget',
		'estimated'
	);
}
export function jitterGauge(snap: Snapshot): Gauge {
	const j = recent(snap.history, (s) => s.jitterMs);
	if (j === null) return gauge('jitter', 'Jitter', null, DASH, 'waiting for media stats', 'unknown');
	return gauge('jitter', 'Jitter', fallingScore(j, 3, 30, 80), `${j.toFixed(1)} ms`, 'recent average', 'known');
}
export function lossGauge(snap: Snapshot): Gauge {
	const l = recent(snap.history, (s) => s.lossPct);
	if (l === null) return gauge('loss', 'Packet loss', null, DASH, 'waiting for RTCP loss', 'unknown');
	return gauge('loss', 'Packet loss', fallingScore(l, 0.05, 2, 8), `${l < 1 ? l.toFixed(2) : l.toFixed(1)}%`, 'recent worst path', 'known');
}
export function bandwidthGauge(snap: Snapshot): Gauge {
	const sends = snap.tracks.filter((t) => t.direction === 'send' && t.kind === 'video' && finite(t.targetKbps) && t.targetKbps > 0);
	if (sends.length > 0) {
		const r = Math.min(...sends.map((t) => (finite(t.actualKbps) ? t.actualKbps : 0) / (t.targetKbps as number)));
		const limited = snap.tracks.some((t) => t.qualityLimitation === 'bandwidth');
		let score = ratioScore(r);
		if (limited) score = Math.min(score, 45);
		return gauge('bandwidth', 'Bandwidth', score, pctText(r * 100), limited ? 'encoder bandwidth-limited' : 'actual / target send', 'known');
	}
	const last = snap.history[snap.history.length - 1];
	const sum = last ? (finite(last.sendKbps) ? last.sendKbps : 0) + (finite(last.recvKbps) ? last.recvKbps : 0) : 0;
	if (snap.connected && sum > 0) return gauge('bandwidth', 'Bandwidth', 70, rateText(sum), 'throughput observed', 'estimated');
	return gauge('bandwidth', 'Bandwidth', null, DASH, 'no active media', 'unknown');
}
export function systemGauge(snap: Snapshot): Gauge {
	const t = snap.tracks;
	if (t.some((x) => x.softwareEncoder)) return gauge('system', 'System', 30, 'Software encoder', 'hardware encoder unavailable', 'known');
	if (t.some((x) => x.qualityLimitation === 'cpu')) return gauge('system', 'System', 34, 'CPU-limited', 'encoder limitation', 'known');
	if (t.some((x) => x.qualityLimitation === 'other')) return gauge('system', 'System', 52, 'Limited', 'media pipeline limitation', 'known');
	if (snap.connected && t.length > 0) return gauge('system', 'System', 82, 'No limiter', 'system signals pending', 'estimated');
	return gauge('system', 'System', null, DASH, 'waiting for system signals', 'unknown');
}

function overallWord(score: number): string {
	if (score < 42) return 'poor';
	if (score < 66) return 'strained';
	if (score < 88) return 'good';
	return 'perfect';
}

export function overallGauge(snap: Snapshot, dims: Gauge[], live: boolean): Gauge {
	const scored = dims.filter((d) => d.score !== null);
	const warn = snap.analysis.some((f) => f.severity === 'warn');
	if (snap.connected && scored.length > 0) {
		let score = scored.reduce((a, d) => a + (d.score as number), 0) / scored.length;
		const state: GaugeState = scored.some((d) => d.state === 'estimated') ? 'estimated' : 'known';
		if (snap.reconnectCount >= thresholds.flappingReconnects) score = Math.min(score, 68);
		if (snap.quality.some((q) => q.quality === 'poor')) score = Math.min(score, 58);
		if (snap.quality.some((q) => q.quality === 'lost')) score = Math.min(score, 28);
		if (warn) score = Math.min(score, 72);
		const s = finalScore(score);
		return gauge('overall', 'Overall', s, String(s), overallWord(s), state);
	}
	if (snap.connected && warn) return gauge('overall', 'Overall', 58, '58', 'findings present', 'estimated');
	return gauge('overall', 'Overall', null, DASH, live ? 'join a room to sample' : 'no live backend', 'unknown');
}

/** The overall gauge first, then Latency, Jitter, Packet loss, Bandwidth, System, with their trends. */
export function gauges(snap: Snapshot, live: boolean): Gauge[] {
	const buffer = highest(snap.tracks.map((t) => t.jitterBufferMs)) ?? 0;
	const latency = latencyGauge(snap);
	latency.trend = snap.history.map((s) => (finite(s.rttMs) ? fallingScore(latencyFromRtt(s.rttMs, buffer), ...LATENCY_CURVE) : null));
	const jitter = jitterGauge(snap);
	jitter.trend = snap.history.map((s) => (finite(s.jitterMs) ? fallingScore(s.jitterMs, 3, 30, 80) : null));
	const loss = lossGauge(snap);
	loss.trend = snap.history.map((s) => (finite(s.lossPct) ? fallingScore(s.lossPct, 0.05, 2, 8) : null));
	const dims = [latency, jitter, loss, bandwidthGauge(snap), systemGauge(snap)];
	const overall = overallGauge(snap, dims, live);
	overall.trend = snap.history.map((_, i) => {
		const v = [latency.trend[i], jitter.trend[i], loss.trend[i]].filter(finite);
		return v.length === 0 ? null : v.reduce((a, b) => a + b, 0) / v.length;
	});
	return [overall, ...dims];
}

export function gaugeAccessibleName(g: Gauge): string {
	return `${g.label}: ${g.value}. ${g.detail}. ${stateLabel(g.state)}. Health trend over the sample window.`;
}

// --- Drawing ---

const f2 = (n: number) => n.toFixed(2);

/** The trend curve of a gauge in a 100 × 100 box; empty when there is nothing to draw. */
export function trendPath(g: Gauge): string {
	let values = g.trend;
	if (!values.some(finite)) {
		if (g.score === null) return '';
		values = [g.score];
	}
	const n = values.length;
	const pts: [number, number][] = [];
	values.forEach((v, i) => {
		if (!finite(v)) return;
		pts.push([n === 1 ? 50 : (i / (n - 1)) * 100, 100 - v]);
	});
	if (pts.length === 1) return `M0.00 ${f2(pts[0][1])} L100.00 ${f2(pts[0][1])}`;
	let d = `M${f2(pts[0][0])} ${f2(pts[0][1])}`;
	for (let i = 0; i < pts.length - 1; i++) {
		const a = pts[i],
			b = pts[i + 1];
		const p = pts[i - 1] ?? a,
			q = pts[i + 2] ?? b;
		const c1 = [a[0] + (b[0] - p[0]) / 6, a[1] + (b[1] - p[1]) / 6];
		const c2 = [b[0] - (q[0] - a[0]) / 6, b[1] - (q[1] - a[1]) / 6];
		d += ` C${f2(c1[0])} ${f2(c1[1])} ${f2(c2[0])} ${f2(c2[1])} ${f2(b[0])} ${f2(b[1])}`;
	}
	return d;
}
export function trendArea(path: string): string {
	if (!path) return '';
	const nums = path.match(/-?\d+\.\d+/g) ?? [];
	const firstX = nums[0] ?? '0.00';
	const lastX = nums[nums.length - 2] ?? '100.00';
	return `${path} L${lastX} 100.00 L${firstX} 100.00 Z`;
}

/** A 150 × 30 sparkline; gaps split the stroke; nothing with fewer than two values. */
export function sparkline(values: (number | null | undefined)[]): string {
	const n = values.length;
	const f = values.filter(finite);
	if (f.length < 2) return '';
	const lo = Math.min(...f),
		hi = Math.max(...f);
	const range = hi - lo === 0 ? 1 : hi - lo;
	let d = '';
	let pen = false;
	values.forEach((v, i) => {
		if (!finite(v)) {
			pen = false;
			return;
		}
		const x = (i / (n - 1)) * 150;
		const y = 28 - ((v - lo) / range) * 26;
		d += `${pen ? 'L' : 'M'}${x.toFixed(1)} ${y.toFixed(1)} `;
		pen = true;
	});
	return d.trim();
}

export function sampleWindowText(history: Sample[]): string {
	if (history.length < 2) return 'waiting for samples';
	const secs = Math.max(1, Math.round((history[history.length - 1].tMs - history[0].tMs) / 1000));
	return `${secs}s window`;
}

// --- Track table ---

export function trackCells(t: Track): Record<string, string> {
	const video = t.kind === 'video';
	const recv = t.direction === 'recv';
	const resFps = video ? (finite(t.width) && finite(t.height) && finite(t.fps) ? `${t.width}×${t.height} @ ${t.fps.toFixed(0)}` : DASH) : 'audio';
	let latency = DASH;
	if (recv && video) {
		if (finite(t.glassToGlassMs)) latency = `${t.glassToGlassMs.toFixed(0)} ms`;
		else if (finite(t.glassToGlassEstimateMs)) latency = `~${t.glassToGlassEstimateMs.toFixed(0)} ms`;
	}
	const state = t.streamState && t.streamState !== 'unknown' ? t.streamState : DASH;
	let bitrate = rateText(t.actualKbps);
	if (t.direction === 'send' && finite(t.targetKbps) && t.targetKbps > 0) bitrate += ` / ${rateText(t.targetKbps)}`;
	const limited = t.softwareEncoder ? 'software encoder' : t.qualityLimitation && t.qualityLimitation !== 'none' ? t.qualityLimitation : DASH;
	let frames = DASH;
	if (video && t.direction === 'send') frames = `${t.framesEncoded ?? 0} enc / ${t.keyFramesEncoded ?? 0} key`;
	if (video && recv) frames = `${t.framesDecoded ?? 0} dec / ${t.keyFramesDecoded ?? 0} key`;
	let jb = DASH;
	if (recv && finite(t.jitterBufferMs)) {
		jb = `${t.jitterBufferMs.toFixed(0)} ms`;
		if (finite(t.jitterBufferTargetMs)) {
			jb += ` / ${t.jitterBufferTargetMs.toFixed(0)} target`;
			if (finite(t.jitterBufferMinimumMs)) jb += ` / ${t.jitterBufferMinimumMs.toFixed(0)} min`;
		}
	}
	return {
		track: t.name,
		dir: t.direction,
		resFps,
		latency,
		state,
		codec: t.codecImpl ? t.codecImpl : DASH,
		bitrate,
		limited,
		lost: String(t.packetsLost ?? 0),
		frames,
		dropped: recv ? String(t.framesDropped ?? 0) : DASH,
		rtcp: video ? `N ${t.nackCount ?? 0} / P ${t.pliCount ?? 0} / F ${t.firCount ?? 0}` : DASH,
		jb
	};
}

// --- Pipeline rows ---

export type NodeState = 'measured' | 'remote' | 'waiting';
export interface StageNode {
	id: string;
	label: string;
	value: string;
	detail: string;
	state: NodeState;
}
export interface Block {
	label: string;
	detail: string;
	tone: 'live' | 'warning' | 'danger' | 'none';
	metrics: [string, string][];
}
export interface PipelineRow {
	id: string;
	title: string;
	subtitle: string;
	subtitleWarning: boolean;
	source: 'local' | 'remote' | 'browser' | 'legacy';
	windowId: number | null;
	ownerIdentity: string | null;
	stages: StageNode[];
	display: StageNode;
	capture: Block;
	receiver: Block;
}

export function rawName(t: Track): string {
	if (t.rawTrackName) return t.rawTrackName;
	const stripped = t.name.replace(/ \([^()]*\)$/, '');
	return stripped || t.name;
}
function windowIdOf(t: Track, raw: string): number | null {
	if (finite(t.windowId)) return t.windowId;
	const m = /^tavix-window-(.+)$/.exec(raw);
	if (!m) return null;
	const n = Number(m[1]);
	return Number.isSafeInteger(n) && n > 0 ? n : null;
}

const CAPTURE_TEXT: Record<string, [string, string, Block['tone']]> = {
	live: ['Live', 'content updating', 'live'],
	idle: ['Idle static', 'source is not drawing', 'warning'],
	occluded: ['Occluded', 'source appears covered', 'warning'],
	wedged: ['Wedged', 'capture stalled before restart', 'danger']
};

function lifecycleWords(v: string): string {
	return v
		.replace(/([a-z0-9])([A-Z])/g, '$1 $2')
		.toLowerCase()
		.trim();
}

export function pipelineRows(tracks: Track[], nowMs: number): PipelineRow[] {
	interface Group {
		key: string;
		legacy: boolean;
		windowId: number | null;
		owner: string | null;
		send?: Track;
		recv?: Track;
	}
	const groups: Group[] = [];
	const byKey = new Map<string, Group>();
	for (const t of tracks) {
		if (t.kind !== 'video') continue;
		const raw = rawName(t);
		if (raw.startsWith('tavix-camera-')) continue;
		const wid = windowIdOf(t, raw);
		const legacy = raw === 'tavix-window-capture' && wid === null;
		if (wid === null && !legacy) continue;
		const owner = t.direction === 'recv' ? (t.ownerIdentity ?? null) : 'local';
		const key = legacy ? ['legacy', t.direction, owner ?? 'local', t.sid].join(':') : `${owner}:${wid}`;
		let g = byKey.get(key);
		if (!g) {
			g = { key, legacy, windowId: wid, owner: t.direction === 'recv' ? (t.ownerIdentity ?? null) : null };
			byKey.set(key, g);
			groups.push(g);
		}
		if (t.direction === 'send' && !g.send) g.send = t;
		if (t.direction === 'recv' && !g.recv) g.recv = t;
	}

	return groups.map((g) => {
		const source: PipelineRow['source'] = g.legacy ? 'legacy' : g.send ? 'local' : g.owner && /\b(web|browser|harness)\b/i.test(g.owner) ? 'browser' : 'remote';
		const title = g.legacy ? 'Legacy window share' : g.windowId === null ? 'Shared window' : `Window ${g.windowId}`;
		const subtitle =
			source === 'local'
				? 'shared by you'
				: source === 'browser'
					? `${g.owner ?? 'browser'} browser share`
					: source === 'legacy'
						? 'unnamed legacy share'
						: `${g.owner ?? 'remote'} share`;

		const measured = (id: string, label: string, m: StageMetrics, word: string): StageNode => ({
			id,
			label,
			value: sizeRateText(m),
			detail: finite(m.kbps) ? rateText(m.kbps) : word,
			state: 'measured'
		});
		const reported = (id: string, label: string, r: StageReport, word: string): StageNode => ({
			id,
			label,
			value: sizeRateText(r.metrics),
			detail: `reported by ${r.reporterId} · ${ageText(nowMs, r.receivedAtMs)} · ${finite(r.metrics?.kbps) ? rateText(r.metrics?.kbps) : word}`,
			state: 'remote'
		});
		const waiting = (id: string, label: string, detail: string): StageNode => ({ id, label, value: DASH, detail, state: 'waiting' });
		const senderWait = source === 'legacy' ? 'Legacy name lacks id' : source === 'local' ? 'Waiting for stats' : 'Waiting for sender report';
		const viewerWait = source === 'local' ? 'Waiting for viewer report' : source === 'legacy' ? 'Legacy name lacks id' : 'Waiting for stats';

		const stage = (id: string, label: string, word: string, own: StageMetrics | null | undefined, report: StageReport | null | undefined, wait: string) =>
			own ? measured(id, label, own, word) : report ? reported(id, label, report, word) : waiting(id, label, wait);

		const stages = [
			stage('grabbed', 'Grabbed', 'captured', g.send?.grabbed, g.recv?.remoteGrabbed, senderWait),
			stage('encoded', 'Encoded/sent', 'encoded', g.send?.encodedSent, g.recv?.remoteEncodedSent, senderWait),
			stage('received', 'Received', 'inbound RTP', g.recv?.received, g.send?.remoteReceived, viewerWait),
			stage('decoded', 'Decoded', 'decoder', g.recv?.decoded, g.send?.remoteDecoded, viewerWait)
		];
		const enq = g.recv?.displayEnqueued;
		const display: StageNode = enq
			? measured('display', 'Enqueued to display', enq, 'display layer enqueue')
			: source === 'local' || source === 'legacy'
				? { id: 'display', label: 'Enqueued to display', value: DASH, detail: 'Deferred', state: 'remote' }
				: waiting('display', 'Enqueued to display', 'Waiting for enqueue');

		const remoteCap = g.recv?.remoteCaptureState ?? null;
		const cap = g.send?.captureState ?? remoteCap?.state ?? null;
		const capText = cap?.state ? CAPTURE_TEXT[cap.state] : undefined;
		const capture: Block = capText
			? {
					label: capText[0],
					detail: capText[1] + (remoteCap ? ` · reported by ${remoteCap.reporterId}` : ''),
					tone: capText[2],
					metrics: []
				}
			: { label: 'Waiting', detail: 'waiting for sender capture report', tone: 'none', metrics: [] };
		capture.metrics = [
			['fps', fpsText(cap?.fps)],
			['occlusion', pctText(cap?.occlusionPct)],
			['lock/copy', msText(cap?.cpu?.lockCopyMs)],
			['convert', msText(cap?.cpu?.convertMs)],
			['capture return', msText(cap?.cpu?.captureFrameReturnMs)]
		];

		const life = g.recv?.remoteLifecycle ?? g.send?.remoteLifecycle ?? null;
		const lifeSuffix = life ? ` · lifecycle ${lifecycleWords(life.lifecycle)} from ${life.reporterId}` : '';
		const remoteFreeze = g.send?.remoteReceiverFreeze ?? null;
		const freeze = g.recv?.receiverFreeze ?? remoteFreeze?.metrics ?? null;
		const receiver: Block = freeze
			? {
					label: (freeze.freezeCount ?? 0) > 0 || (freeze.framesDropped ?? 0) > 0 ? 'Receiver pressure' : 'Receiver steady',
					detail: 'freeze and drop counters' + (remoteFreeze ? ` · reported by ${remoteFreeze.reporterId}` : '') + lifeSuffix,
					tone: 'none',
					metrics: [
						['freezes', String(freeze.freezeCount ?? 0)],
						['dropped', String(freeze.framesDropped ?? 0)],
						['limit', freeze.qualityLimitationReason?.trim() || DASH]
					]
				}
			: {
					label: 'Waiting',
					detail: 'waiting for receiver freeze report' + lifeSuffix,
					tone: 'none',
					metrics: [
						['freezes', DASH],
						['dropped', DASH],
						['limit', DASH]
					]
				};

		return {
			id: g.key,
			title,
			subtitle,
			subtitleWarning: source === 'legacy',
			source,
			windowId: g.windowId,
			ownerIdentity: g.owner,
			stages,
			display,
			capture,
			receiver
		};
	});
}

export const nodeAccessibleName = (n: StageNode) => `${n.label}: ${n.value}. ${n.detail}.`;

export function appendJournal(journal: JournalEntry[], entry: JournalEntry): JournalEntry[] {
	const next = [...journal, entry];
	return next.length > journalLimit ? next.slice(next.length - journalLimit) : next;
}
