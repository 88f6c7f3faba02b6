import { describe, expect, it } from 'vitest';
import {
	appendJournal,
	bandwidthGauge,
	emptySnapshot,
	fallingScore,
	gauges,
	latencyGauge,
	pipelineRows,
	rateText,
	sampleWindowText,
	sparkline,
	trackCells,
	trendPath,
	type Snapshot,
	type Track
} from '../../src/lib/network-cockpit/model';

const snap = (over: Partial<Snapshot>): Snapshot => ({ ...emptySnapshot(), ...over });
const track = (over: Partial<Track>): Track => ({ sid: 'TR', name: 'x', kind: 'video', direction: 'send', ...over });

describe('cockpit scores', () => {
	it('falls along its three points', () => {
		expect(fallingScore(45, 45, 150, 320)).toBe(100);
		expect(fallingScore(150, 45, 150, 320)).toBe(62);
		expect(fallingScore(320, 45, 150, 320)).toBe(8);
		expect(fallingScore(235, 45, 150, 320)).toBeCloseTo(40);
	});

	it('estimates latency from RTT and the receive buffer', () => {
		const g = latencyGauge(snap({ history: [{ tMs: 0, rttMs: 100 }], tracks: [track({ direction: 'recv', jitterBufferMs: 40 })] }));
		expect(g.value).toBe('~108 ms');
		expect(g.detail).toBe('RTT/2 + receive buffer');
		expect(g.state).toBe('estimated');
		expect(latencyGauge(snap({})).detail).toBe('waiting for RTT');
		expect(latencyGauge(snap({ tracks: [track({ glassToGlassMs: 120, glassToGlassEstimateMs: 300 })] })).value).toBe('120 ms');
	});

	it('scores bandwidth by actual over target', () => {
		const half = [track({ targetKbps: 1000, actualKbps: 500 })];
		const g = bandwidthGauge(snap({ connected: true, tracks: half }));
		expect([g.value, g.score, g.detail]).toEqual(['50%', 39, 'actual / target send']);
		const limited = bandwidthGauge(snap({ connected: true, tracks: [{ ...half[0], qualityLimitation: 'bandwidth' }] }));
		expect([limited.score, limited.detail]).toEqual([39, 'encoder bandwidth-limited']);
	});

	it('caps the overall score', () => {
		const good = { tMs: 0, rttMs: 10, jitterMs: 1, lossPct: 0 };
		const base = { connected: true, history: [good], tracks: [track({ kind: 'audio' })] };
		const reconnects = gauges(snap({ ...base, reconnectCount: 3 }), true)[0];
		expect([reconnects.score, reconnects.detail]).toEqual([68, 'good']);
		const lost = gauges(snap({ ...base, quality: [{ identity: 'bob', quality: 'lost' }] }), true)[0];
		expect([lost.score, lost.detail]).toEqual([28, 'poor']);
		const findingOnly = gauges(snap({ connected: true, analysis: [{ severity: 'warn', title: 't', evidence: 'e', recommendation: 'r' }] }), true)[0];
		expect([findingOnly.score, findingOnly.detail, findingOnly.state]).toEqual([58, 'findings present', 'estimated']);
		expect(gauges(snap({}), false)[0].detail).toBe('no live backend');
		expect(gauges(snap({}), true)[0].detail).toBe('join a room to sample');
	});

	it('draws a flat trend for one sample and nothing for an empty gauge', () => {
		const [, , jitter] = gauges(snap({ connected: true, history: [{ tMs: 0, jitterMs: 3 }] }), true);
		expect(trendPath(jitter)).toBe('M0.00 0.00 L100.00 0.00');
		const [, , , , bandwidth] = gauges(snap({}), true);
		expect(trendPath(bandwidth)).toBe('');
	});
});

describe('cockpit texts', () => {
	it('formats rates, windows and sparklines', () => {
		expect(rateText(999)).toBe('999 kbps');
		expect(rateText(1000)).toBe('1.00 Mbps');
		expect(rateText(null)).toBe('—');
		expect(sampleWindowText([{ tMs: 0 }])).toBe('waiting for samples');
		expect(sampleWindowText([{ tMs: 0 }, { tMs: 119_400 }])).toBe('119s window');
		expect(sparkline([1, null])).toBe('');
		expect(sparkline([1, 2, null, 3])).toBe('M0.0 28.0 L50.0 15.0 M150.0 2.0');
	});

	it('fills the track table cells', () => {
		const c = trackCells(
			track({
				direction: 'recv',
				width: 1280,
				height: 720,
				fps: 29.6,
				jitterBufferMs: 50,
				jitterBufferTargetMs: 33.3,
				jitterBufferMinimumMs: 16.7,
				glassToGlassEstimateMs: 79,
				streamState: 'stalled'
			})
		);
		expect(c.resFps).toBe('1280×720 @ 30');
		expect(c.jb).toBe('50 ms / 33 target / 17 min');
		expect(c.latency).toBe('~79 ms');
		expect(c.state).toBe('stalled');
		expect(trackCells(track({ softwareEncoder: true, qualityLimitation: 'cpu', targetKbps: 2500, actualKbps: 880 })).bitrate).toBe('880 kbps / 2.50 Mbps');
	});

	it('keeps the newest 500 journal entries', () => {
		let j = Array.from({ length: 500 }, (_, i) => ({ tMs: i, category: 'media', message: `m${i}` }));
		j = appendJournal(j, { tMs: 500, category: 'media', message: 'm500' });
		expect(j.length).toBe(500);
		expect(j[0].message).toBe('m1');
	});
});

describe('cockpit pipeline rows', () => {
	it('groups by owner and window, and shows the other end as reports', () => {
		const rows = pipelineRows(
			[
				track({
					sid: 'A',
					name: 'tavix-window-17 (bob)',
					direction: 'recv',
					ownerIdentity: 'bob',
					remoteGrabbed: { reporterId: 'bob', receivedAtMs: 9_000, metrics: { width: 1920, height: 1080, fps: 30 } }
				}),
				track({ sid: 'B', name: 'tavix-camera-x', rawTrackName: 'tavix-camera-x', windowId: 3 }),
				track({ sid: 'C', name: 'tavix-window-4', rawTrackName: 'tavix-window-4', windowId: 4, remoteReceived: { reporterId: 'carol', receivedAtMs: 10_000, metrics: {} } }),
				track({ sid: 'D', name: 'tavix-window-capture', rawTrackName: 'tavix-window-capture', direction: 'recv', ownerIdentity: 'web-harness' })
			],
			10_500
		);
		expect(rows.map((r) => [r.title, r.subtitle, r.source])).toEqual([
			['Window 17', 'bob share', 'remote'],
			['Window 4', 'shared by you', 'local'],
			['Legacy window share', 'unnamed legacy share', 'legacy']
		]);
		expect(rows[0].stages[0].state).toBe('remote');
		expect(rows[0].stages[0].detail).toBe('reported by bob · 2s ago · captured');
		expect(rows[0].stages[2].detail).toBe('Waiting for stats');
		expect(rows[1].stages[2].detail).toBe('reported by carol · now · inbound RTP');
		expect(rows[1].stages[0].detail).toBe('Waiting for stats');
		expect(rows[1].display.detail).toBe('Deferred');
		expect(rows[2].stages[0].detail).toBe('Legacy name lacks id');
	});

	it('names browser shares and receiver states', () => {
		const [row] = pipelineRows(
			[
				track({
					sid: 'A',
					name: 'x',
					rawTrackName: 'tavix-window-2',
					windowId: 2,
					direction: 'recv',
					ownerIdentity: 'Web Tester',
					receiverFreeze: { freezeCount: 1, framesDropped: 0, qualityLimitationReason: ' bandwidth ' },
					remoteLifecycle: { reporterId: 'Web Tester', lifecycle: 'firstDecoded' }
				})
			],
			0
		);
		expect(row.source).toBe('browser');
		expect(row.subtitle).toBe('Web Tester browser share');
		expect(row.receiver.label).toBe('Receiver pressure');
		expect(row.receiver.detail).toBe('freeze and drop counters · lifecycle first decoded from Web Tester');
		expect(row.receiver.metrics[2]).toEqual(['limit', 'bandwidth']);
	});
});
