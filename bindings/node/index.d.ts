// Type declarations of the Node.js binding of libQOV_POS_SDK_CORE.so.

/** Requests: a string (sent as UTF-8) or bytes. */
export type Text = string | Uint8Array;

export declare const SONAME: 'libQOV_POS_SDK_CORE.so.1';
export declare const LINK_NAME: 'libQOV_POS_SDK_CORE.so';
export declare const PATH_VARIABLE: 'QOV_POS_SDK_LIBRARY';

/** A failure the library reported: its code and message. */
export declare class QovError extends Error {
  constructor(code: number, message: string);
  /** Negative for binding codes (-10001 to -10004), positive for transport codes (1 to 9). */
  readonly code: number;
}

/** Why a wait ended without a reply and without a failure. */
export declare const NoReplyReason: {
  readonly TIMEOUT: 'timeout';
  readonly CANCELLED: 'cancelled';
  readonly NOT_A_REPLY: 'not-a-reply';
};
export type NoReplyReason = (typeof NoReplyReason)[keyof typeof NoReplyReason];

/**
 * The wait ended without a reply and without a failure (code 0). `reason`: 'cancelled' when
 * this binding's cancel() or close() was called since the send, else 'timeout' when the
 * time-out has passed since the send, else 'not-a-reply'. The message says the same in words:
 * "cancelled", "no reply within 30000 ms", "the terminal's answer was not a reply".
 */
export declare class NoReplyError extends QovError {
  constructor(reason?: NoReplyReason, timeoutMs?: number);
  readonly code: 0;
  readonly reason: NoReplyReason;
  /** The transaction's time-out in ms. */
  readonly timeoutMs: number | undefined;
}

/** The loaded shared library and the state it keeps once per process. */
export declare class Library {
  /** Loads the library from path (a file, or a name for the loader to find), once per path. */
  static load(path: string): Library;
  /** QOV_POS_SDK_LIBRARY's path, else the SONAME, else the link name. */
  static default(): Library;
  readonly path: string;
}

export interface ConnectionOptions {
  /** A loaded library, or the path to load it from. */
  library?: Library | string;
}

/** One connection to a terminal; one per transport per process. */
export declare class Connection {
  readonly isOpen: boolean;
  /** Releases the connection; harmless when repeated. */
  close(): void;
  /** Resolves with the verified reply; rejects with QovError or NoReplyError. */
  transact(request: Text, timeoutMs: number): Promise<string>;
  transactBytes(request: Text, timeoutMs: number): Promise<Buffer>;
  /** Ends a pending transact(); resolves once its wait has ended. */
  cancel(): Promise<void>;
  updateKey(key: Text): void;
  setLogDirectory(directory: string): void;
  removeLogDirectory(): void;
}

export declare class IpConnection extends Connection {
  constructor(address: string, key: Text, options?: ConnectionOptions);
  updateIpAddress(address: string): void;
}

export declare class UsbConnection extends Connection {
  constructor(key: Text, options?: ConnectionOptions);
}
