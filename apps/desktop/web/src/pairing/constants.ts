// The environment identifier and the labels that the program, the service and the phone share
// byte for byte; one file holds them for all three.
import shared from '../../../../../config/cloud-constants.json';

export const CLOUD_ENVIRONMENT: string = shared.environment;

export const PAIRING_LABELS = {
  request: shared.labels.request,
  rpcKey: shared.labels.rpcKey,
  transcript: shared.labels.pairingTranscript,
  join: shared.labels.join,
  vault: shared.labels.vault,
  vaultCheck: shared.labels.vaultCheck,
} as const;

/**
 * A development environment names its deployment "dev" in the identifier's first part
 * ("quorvel-sync-dev:…"); the released one names it "prod".
 */
export function isDevelopmentEnvironment(environment: string): boolean {
  const deployment = environment.split(':')[0].split('-').pop() ?? '';
  return deployment === 'dev';
}
