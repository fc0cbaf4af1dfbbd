// Root of the page: holds the view that fills the window and draws the
// screen that belongs to it. The splash screen ("loading") is the first
// view; screens not yet present fall back to it.

import { useState } from "react";
import { SplashScreen } from "../screens/SplashScreen";
import { INITIAL_VIEW, type View } from "./views";

function ViewScreen({ view }: { view: View }) {
  switch (view) {
    case "loading":
    default:
      return <SplashScreen />;
  }
}

export function App() {
  const [view] = useState<View>(INITIAL_VIEW);
  return (
    <main data-view={view} className="h-full w-full overflow-hidden">
      <ViewScreen view={view} />
    </main>
  );
}
