// Entry of the page: loads the theme and mounts the page shell into #root,
// once, for the life of the window.

import { createRoot } from "react-dom/client";
import "./theme/theme.css";
import { App } from "./app/App";

const root = document.getElementById("root");
if (!root) throw new Error('The page document has no element with the id "root"');
createRoot(root).render(<App />);
