// The native self-view: the core holds the camera, so inside the shell the
// page's preview is drawn from the frames the core hands out
// (`next_self_view_frame`, fetched as raw bytes) onto a canvas whose stream
// is the preview. A second open of the device by the page would fail as busy.

/** Header of a packed self-view frame: u32 width, u32 height, u64 time stamp (little-endian). */
export const SELF_VIEW_HEADER_BYTES = 16;

export interface SelfViewFrame {
	width: number;
	height: number;
	/** Microseconds, as the core stamped the frame. */
	timestamp: number;
	/** The NV12 image: luma at 0, interleaved chroma at width × height, both with a stride of width. */
	nv12: Uint8Array;
}

/**
 * Reads one reply of `next_self_view_frame`: null for an empty reply (no new
 * frame) and for anything too short for the sides it names, so a truncated
 * or odd-sized reply is never drawn from memory past its end.
 */
export function parseSelfViewFrame(bytes: ArrayBuffer): SelfViewFrame | null {
	if (bytes.byteLength < SELF_VIEW_HEADER_BYTES) return null;
	const view = new DataView(bytes);
	const width = view.getUint32(0, true);
	const height = view.getUint32(4, true);
	const timestamp = Number(view.getBigUint64(8, true));
	if (width === 0 || height === 0 || width % 2 !== 0 || height % 2 !== 0) return null;
	const image = width * height + (width * height) / 2;
	if (bytes.byteLength < SELF_VIEW_HEADER_BYTES + image) return null;
	return { width, height, timestamp, nv12: new Uint8Array(bytes, SELF_VIEW_HEADER_BYTES, image) };
}

export interface SelfViewPumpDeps {
	/** One `next_self_view_frame` call. */
	pull(): Promise<ArrayBuffer>;
	document?: Document;
	requestFrame?: (run: () => void) => number;
	cancelFrame?: (id: number) => void;
	log?: Pick<Console, 'warn'>;
}

/**
 * The pump: on every animation frame, with no pull outstanding, it pulls the
 * newest frame and draws it when its time stamp is new; the canvas follows
 * the frame's size. `start` answers the canvas's 60 fps stream, the preview.
 */
export class NativeSelfView {
	private canvas: HTMLCanvasElement | null = null;
	private context: CanvasRenderingContext2D | null = null;
	private stream: MediaStream | null = null;
	private frameId: number | null = null;
	private pulling = false;
	private running = false;
	private lastTimestamp: number | null = null;
	/** Frames drawn since the start, for the page's own checks. */
	drawn = 0;

	constructor(private readonly deps: SelfViewPumpDeps) {}

	start(): MediaStream {
		this.stop();
		const doc = this.deps.document ?? document;
		const canvas = doc.createElement('canvas');
		canvas.width = 640;
		canvas.height = 360;
		const context = canvas.getContext('2d');
		if (!context) throw new Error('2d canvas context unavailable');
		this.canvas = canvas;
		this.context = context;
		this.stream = canvas.captureStream(60);
		this.running = true;
		this.lastTimestamp = null;
		this.drawn = 0;
		this.schedule();
		return this.stream;
	}

	stop(): void {
		this.running = false;
		if (this.frameId !== null) (this.deps.cancelFrame ?? cancelAnimationFrame)(this.frameId);
		this.frameId = null;
		for (const track of this.stream?.getTracks() ?? []) track.stop();
		this.stream = null;
		this.canvas = null;
		this.context = null;
	}

	get active(): boolean {
		return this.running;
	}

	private schedule(): void {
		if (!this.running) return;
		this.frameId = (this.deps.requestFrame ?? requestAnimationFrame)(() => this.tick());
	}

	private tick(): void {
		this.frameId = null;
		if (!this.running) return;
		if (!this.pulling) {
			this.pulling = true;
			this.deps
				.pull()
				.then((bytes) => {
					if (this.running) this.draw(bytes);
				})
				.catch((error) => (this.deps.log ?? console).warn('native self-view: frame pull failed', error))
				.finally(() => (this.pulling = false));
		}
		this.schedule();
	}

	private draw(bytes: ArrayBuffer): void {
		const frame = parseSelfViewFrame(bytes);
		if (!frame || frame.timestamp === this.lastTimestamp || !this.canvas || !this.context) return;
		const video = new VideoFrame(frame.nv12, {
			format: 'NV12',
			codedWidth: frame.width,
			codedHeight: frame.height,
			timestamp: frame.timestamp,
			layout: [
				{ offset: 0, stride: frame.width },
				{ offset: frame.width * frame.height, stride: frame.width }
			]
		});
		try {
			if (this.canvas.width !== frame.width || this.canvas.height !== frame.height) {
				this.canvas.width = frame.width;
				this.canvas.height = frame.height;
			}
			this.context.drawImage(video, 0, 0);
			this.lastTimestamp = frame.timestamp;
			this.drawn++;
		} finally {
			video.close();
		}
	}
}
