// The page's entry: the progress query picks the view of this window.
import "./app.css";
import { mount } from "svelte";
import MainView from "./MainView.svelte";
import ProgressView from "./ProgressView.svelte";
import { chooseView } from "./lib/entry";
import { initLanguage } from "./lib/i18n.svelte";
import { installTooltips } from "./lib/tooltips";

initLanguage();
installTooltips();
const target = document.getElementById("app")!;
const view = chooseView(window.location.search);

export default view.kind === "progress"
  ? mount(ProgressView, { target, props: { id: view.id } })
  : mount(MainView, { target });
