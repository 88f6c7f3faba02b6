// Storage access that never throws: a missing, corrupt or refused value reads
// as the fallback, and a failed write is ignored.

export type StorageLike = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> & Partial<Pick<Storage, 'key' | 'length'>>;

export function localStore(): StorageLike | null {
	try {
		return typeof localStorage === 'undefined' ? null : localStorage;
	} catch {
		return null;
	}
}

export function sessionStore(): StorageLike | null {
	try {
		return typeof sessionStorage === 'undefined' ? null : sessionStorage;
	} catch {
		return null;
	}
}

export function readText(storage: StorageLike | null, key: string): string | null {
	if (!storage) return null;
	try {
		return storage.getItem(key);
	} catch {
		return null;
	}
}

export function writeText(storage: StorageLike | null, key: string, value: string): void {
	if (!storage) return;
	try {
		storage.setItem(key, value);
	} catch {
		/* full or refused: skipped */
	}
}

export function removeKey(storage: StorageLike | null, key: string): void {
	if (!storage) return;
	try {
		storage.removeItem(key);
	} catch {
		/* refused: skipped */
	}
}

export function readJson<T>(storage: StorageLike | null, key: string, fallback: T): T | unknown {
	const text = readText(storage, key);
	if (text === null) return fallback;
	try {
		return JSON.parse(text) as unknown;
	} catch {
		return fallback;
	}
}

/** Every key of the storage, collected before the caller changes anything; null when it cannot list. */
export function listKeys(storage: StorageLike | null): string[] | null {
	if (!storage || typeof storage.key !== 'function' || typeof storage.length !== 'number') return null;
	try {
		const keys: string[] = [];
		for (let i = 0; i < storage.length; i++) {
			const k = storage.key(i);
			if (k !== null) keys.push(k);
		}
		return keys;
	} catch {
		return null;
	}
}
