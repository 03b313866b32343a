// The "Beta" tag shown by About, with what it means as its hint.
export const BETA_HINT =
  "Tovrin is in beta. Its encryption is built on standard parts but hasn't had an outside review yet. Don't store anything you couldn't afford to have exposed.";

export function BetaTag() {
  return (
    <span className="beta-tag" title={BETA_HINT}>
      Beta
    </span>
  );
}
