// The dashboard: connection control and live status of the selected server.

import type { DashboardScreenProps } from "../../app/screen-props";

export function DashboardScreen(_props: DashboardScreenProps) {
  return <section data-screen="dashboard" className="h-full w-full" />;
}
