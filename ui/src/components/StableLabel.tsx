// A button label that can change to its busy form without changing the
// button's width: both texts share one grid cell and the hidden one only
// holds the space (hidden text is no part of the button's accessible name).

export function StableLabel({ label, busyLabel, busy }: { label: string; busyLabel: string; busy: boolean }) {
  return (
    <span className="grid">
      <span className={`col-start-1 row-start-1 ${busy ? "invisible" : ""}`}>{label}</span>
      <span className={`col-start-1 row-start-1 ${busy ? "" : "invisible"}`}>{busyLabel}</span>
    </span>
  );
}
