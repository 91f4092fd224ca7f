// The tests' update signing key. The program checks installers against the
// public half only when the test control channel is on
// (VORELIN_TEST_SIGNING_KEY, see updateKeyEnv); the release key is another.
// This private key signs nothing but test fixtures.
import { createPrivateKey, sign } from 'node:crypto';

const TEST_UPDATE_PRIVATE_KEY_PEM = `-----BEGIN PRIVATE KEY-----
MC4CAQAwBQYDK2VwBCIEIK5eB1oCG89COgnku7Unedw5Bw5SoZUCZG0We4IGQAbm
-----END PRIVATE KEY-----
`;

// Base64 of the public key's 32 raw bytes.
export const TEST_UPDATE_PUBLIC_KEY = '7us+E86Ma/beNN0tjkqIld8Q7g7hg0jCuVTJNkF4H10=';

export const updateKeyEnv = Object.freeze({ VORELIN_TEST_SIGNING_KEY: TEST_UPDATE_PUBLIC_KEY });

// The Base64 Ed25519 signature of `message` (an installer's lowercase hex SHA-256) under the test key.
export function signWithTestKey(message) {
  return sign(null, Buffer.from(message), createPrivateKey(TEST_UPDATE_PRIVATE_KEY_PEM)).toString('base64');
}
