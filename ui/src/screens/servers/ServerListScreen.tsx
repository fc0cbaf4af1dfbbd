// The server list: search, filters, favourites and the choice of a server.

import { ChevronDown, ChevronRight, Lock, RefreshCw, Search, SlidersHorizontal, Star } from "lucide-react";
import { Dialog, DropdownMenu, Tooltip } from "radix-ui";
import { useMemo, useState, type ReactNode } from "react";
import type { ServerListScreenProps } from "../../app/screen-props";
import type { ServerInfoResult } from "../../bridge/types";
import { DialogCloseButton } from "../../controls/DialogCloseButton";
import { Hint } from "../../controls/Hint";
import { button, dialogPanelClass, overlayClass } from "../../controls/styles";
import { CountryFlag } from "../../plans/CountryFlag";
import { expiredContents, PREMIUM_CONTENTS, PROTOCOL_GROUPS, serverKey, tunnelType, type UpgradeContents } from "../../plans/plans";
import { TunnelEmblem } from "../../plans/TunnelEmblem";
import { UpgradePrompt } from "../../plans/UpgradePrompt";
import { Sidebar } from "../../sidebar/Sidebar";
import { pageStorage, readFavourites, toggleFavourite, userPart } from "./favourites";
import { availableServers, filterServers, groupServers, isLocked, type Category } from "./server-table";

const CATEGORIES: { id: Category; label: string }[] = [
  { id: "all", label: "All" },
  { id: "favourite", label: "Favourite" },
  { id: "streaming", label: "Streaming" },
  { id: "gaming", label: "Gaming" },
];

function syncErrorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error instanceof Error) return error.message;
  return "Sync failed";
}

const flip = (set: ReadonlySet<string>, key: string) => {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
};

export function ServerListScreen(props: ServerListScreenProps) {
  const { servers, loginData, connected } = props;
  const user = userPart(loginData);
  const [search, setSearch] = useState("");
  const [category, setCategory] = useState<Category>("all");
  const [group, setGroup] = useState<number | null>(null);
  const [favourites, setFavourites] = useState(() => readFavourites(pageStorage(), user));
  const [openCountries, setOpenCountries] = useState<ReadonlySet<string>>(new Set());
  const [openCities, setOpenCities] = useState<ReadonlySet<string>>(new Set());
  const [pick, setPick] = useState<ServerInfoResult | null>(null);
  const [prompt, setPrompt] = useState<UpgradeContents | null>(null);
  const [syncing, setSyncing] = useState(false);
  const [syncError, setSyncError] = useState<string | null>(null);

  const available = useMemo(() => availableServers(servers), [servers]);
  const groups = useMemo(
    () => groupServers(filterServers(available, { search, category, group, favourites })),
    [available, search, category, group, favourites],
  );
  const searching = search.trim() !== "";

  const onStar = (key: string) => {
    const next = toggleFavourite(pageStorage(), user, favourites, key);
    setFavourites(next);
    if (category === "favourite" && next.size === 0) setCategory("all");
  };

  const onPick = (server: ServerInfoResult) => {
    if (isLocked(server, loginData)) {
      const info = loginData?.userInfo;
      setPrompt(info?.isExpired ? expiredContents(info.expiryDateText) : PREMIUM_CONTENTS);
    } else {
      setPick(server);
    }
  };

  const onSync = async () => {
    if (syncing) return;
    setSyncing(true);
    setSyncError(null);
    try {
      await props.onSync();
    } catch (error) {
      setSyncError(syncErrorText(error));
    } finally {
      setSyncing(false);
    }
  };

  return (
    <Tooltip.Provider delayDuration={300}>
      <section data-screen="servers" className="flex h-full w-full">
        <Sidebar active="servers" onNavigate={props.onNavigate} onLogout={props.onLogout} loginData={loginData} />
        <div className="flex min-w-0 flex-1 flex-col gap-3 bg-background px-6 pt-5 pb-4">
          <header className="flex flex-col gap-1">
            <div className="flex items-center justify-between gap-3">
              <h1 className="text-xl font-semibold tracking-tight">Servers</h1>
              <div className="flex items-center gap-3">
                <span data-part="count" className="text-xs text-muted-foreground tabular-nums">
                  {available.length} servers available
                </span>
                <button type="button" onClick={() => void onSync()} disabled={syncing} className={button("outline", "sm")}>
                  <RefreshCw className={"size-3.5" + (syncing ? " animate-spin" : "")} aria-hidden />
                  {syncing ? "Syncing…" : "Sync"}
                </button>
              </div>
            </div>
            {syncError !== null && <p data-part="sync-error" className="text-xs text-red-500">Sync failed: {syncError}</p>}
          </header>

          <div className="flex items-center gap-2">
            <label className="relative flex-1">
              <Search className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
              <input
                type="text"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                placeholder="Search servers or locations…"
                className="h-8 w-full rounded-md border border-input bg-transparent pr-3 pl-8 text-sm shadow-xs outline-none placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50"
              />
            </label>
            <ProtocolMenu group={group} onGroup={setGroup} />
          </div>

          <div className="flex items-center gap-2" data-part="chips">
            {CATEGORIES.filter((c) => c.id !== "favourite" || favourites.size > 0).map((c) => (
              <button
                key={c.id}
                type="button"
                aria-pressed={category === c.id}
                onClick={() => setCategory(c.id)}
                className={
                  "inline-flex h-7 items-center gap-1 rounded-full border px-3 text-xs font-medium transition-colors " +
                  (category === c.id ? "border-primary bg-primary text-primary-foreground" : "bg-background hover:bg-accent")
                }
              >
                {c.id === "favourite" && <Star className={"size-3" + (category === c.id ? " fill-current" : "")} aria-hidden />}
                {c.label}
              </button>
            ))}
          </div>

          <div data-part="list" className="-mx-2 min-h-0 flex-1 overflow-y-auto px-2">
            {available.length === 0 ? (
              <Empty text="No servers available. Try Sync, or log in again." />
            ) : groups.length === 0 ? (
              <Empty text="No servers match your search or filters." />
            ) : (
              <ul className="flex flex-col gap-1">
                {groups.map((country) => {
                  const countryOpen = searching || openCountries.has(country.name);
                  return (
                    <li key={country.name} data-country={country.name}>
                      <GroupRow
                        open={countryOpen}
                        onToggle={() => setOpenCountries((s) => flip(s, country.name))}
                        className="gap-3 rounded-lg px-2 py-2 font-medium"
                        count={country.count}
                      >
                        <CountryFlag code={country.code} />
                        {country.name}
                      </GroupRow>
                      {countryOpen && (
                        <ul className="flex flex-col">
                          {country.cities.map((city) => {
                            const cityOpen = searching || openCities.has(city.id);
                            return (
                              <li key={city.id} data-city={city.name}>
                                <GroupRow
                                  open={cityOpen}
                                  onToggle={() => setOpenCities((s) => flip(s, city.id))}
                                  className="gap-2 rounded-md py-1.5 pr-2 pl-9"
                                  count={city.servers.length}
                                >
                                  {city.name}
                                </GroupRow>
                                {cityOpen && (
                                  <ul className="flex flex-col">
                                    {city.servers.map((server) => (
                                      <ServerRow
                                        key={serverKey(server)}
                                        server={server}
                                        favourite={favourites.has(serverKey(server))}
                                        locked={isLocked(server, loginData)}
                                        onPick={() => onPick(server)}
                                        onStar={() => onStar(serverKey(server))}
                                      />
                                    ))}
                                  </ul>
                                )}
                              </li>
                            );
                          })}
                        </ul>
                      )}
                    </li>
                  );
                })}
              </ul>
            )}
          </div>
        </div>

        <ConfirmPick
          server={pick}
          connected={connected}
          onConfirm={(server) => {
            setPick(null);
            props.onConnectServer(server);
          }}
          onCancel={() => setPick(null)}
        />
        <UpgradePrompt contents={prompt} onClose={() => setPrompt(null)} />
      </section>
    </Tooltip.Provider>
  );
}

/** A country or city row: a chevron, what it names, and how many servers it holds. */
function GroupRow({ open, onToggle, className, count, children }: {
  open: boolean;
  onToggle: () => void;
  className: string;
  count: number;
  children: ReactNode;
}) {
  const Chevron = open ? ChevronDown : ChevronRight;
  return (
    <button
      type="button"
      aria-expanded={open}
      onClick={onToggle}
      className={`flex w-full items-center text-left text-sm transition-colors hover:bg-accent ${className}`}
    >
      <Chevron className="size-4 shrink-0 text-muted-foreground" aria-hidden />
      <span className="flex min-w-0 flex-1 items-center gap-3 truncate">{children}</span>
      <span className="text-xs text-muted-foreground tabular-nums">{count}</span>
    </button>
  );
}

function Empty({ text }: { text: string }) {
  return <p data-part="empty" className="py-10 text-center text-sm text-muted-foreground">{text}</p>;
}

function ProtocolMenu({ group, onGroup }: { group: number | null; onGroup: (g: number | null) => void }) {
  return (
    <DropdownMenu.Root>
      <Hint text="Filter by protocol">
        <DropdownMenu.Trigger
          aria-label="Filter by protocol"
          data-group={group ?? ""}
          className="inline-flex size-8 shrink-0 items-center justify-center rounded-md border bg-background shadow-xs transition-colors outline-none hover:bg-accent focus-visible:ring-[3px] focus-visible:ring-ring/50"
        >
          {group === null ? <SlidersHorizontal className="size-4" aria-hidden /> : <TunnelEmblem vpnType={group} />}
        </DropdownMenu.Trigger>
      </Hint>
      <DropdownMenu.Portal>
        <DropdownMenu.Content
          align="end"
          sideOffset={4}
          className="z-50 min-w-44 rounded-md border bg-popover p-1 text-popover-foreground shadow-md data-[state=open]:animate-dialog-in"
        >
          <MenuItem onSelect={() => onGroup(null)} selected={group === null}>
            <SlidersHorizontal className="size-4" aria-hidden />
            All protocols
          </MenuItem>
          <DropdownMenu.Separator className="-mx-1 my-1 h-px bg-border" />
          {PROTOCOL_GROUPS.map((g) => (
            <MenuItem key={g.key} onSelect={() => onGroup(g.key)} selected={group === g.key}>
              <TunnelEmblem vpnType={g.key} />
              {g.label}
            </MenuItem>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}

function MenuItem({ children, onSelect, selected }: { children: ReactNode; onSelect: () => void; selected: boolean }) {
  return (
    <DropdownMenu.Item
      onSelect={onSelect}
      data-selected={selected || undefined}
      className="flex cursor-default items-center gap-2 rounded-sm px-2 py-1.5 text-sm outline-none select-none data-highlighted:bg-accent data-selected:bg-accent data-selected:font-medium"
    >
      {children}
    </DropdownMenu.Item>
  );
}

interface ServerRowProps {
  server: ServerInfoResult;
  favourite: boolean;
  locked: boolean;
  onPick: () => void;
  onStar: () => void;
}

function ServerRow({ server, favourite, locked, onPick, onStar }: ServerRowProps) {
  const starLabel = favourite ? "Remove from favourites" : "Add to favourites";
  return (
    <li
      data-server={serverKey(server)}
      data-locked={locked || undefined}
      className={"flex items-center gap-1 rounded-md pr-2 pl-14 transition-colors hover:bg-accent" + (locked ? " opacity-60" : "")}
    >
      <button type="button" onClick={onPick} className="flex min-w-0 flex-1 items-center gap-3 py-1.5 text-left">
        <TunnelEmblem vpnType={server.vpnType} />
        <span className="flex min-w-0 flex-col">
          <span className="truncate text-sm font-medium">{server.serverName}</span>
          <span className="truncate text-xs text-muted-foreground">{tunnelType(server.vpnType).label}</span>
        </span>
      </button>
      <Hint text={starLabel}>
        <button
          type="button"
          aria-label={starLabel}
          aria-pressed={favourite}
          onClick={onStar}
          className="inline-flex size-7 shrink-0 items-center justify-center rounded-md text-muted-foreground transition-colors hover:text-foreground"
        >
          <Star className={"size-4" + (favourite ? " fill-amber-400 text-amber-400" : "")} aria-hidden />
        </button>
      </Hint>
      {locked && <Lock data-part="lock" className="size-4 shrink-0 text-muted-foreground" aria-hidden />}
    </li>
  );
}

function ConfirmPick({ server, connected, onConfirm, onCancel }: {
  server: ServerInfoResult | null;
  connected: boolean;
  onConfirm: (server: ServerInfoResult) => void;
  onCancel: () => void;
}) {
  return (
    <Dialog.Root open={server !== null} onOpenChange={(open) => { if (!open) onCancel(); }}>
      <Dialog.Portal>
        <Dialog.Overlay className={overlayClass} />
        <Dialog.Content data-dialog="confirm-pick" className={`${dialogPanelClass} max-w-sm`}>
          <Dialog.Title className="text-lg leading-none font-semibold">
            {connected ? "Switch connection?" : "Connect to this server?"}
          </Dialog.Title>
          <Dialog.Description className="text-sm text-muted-foreground">
            <strong className="font-semibold text-foreground">{server?.serverName}</strong>
            {` — ${server?.serverCity}, ${server?.countryName}.`}
            <br />
            {connected
              ? "You're already connected. We'll disconnect first, then connect to this server."
              : "We'll connect you and take you to the dashboard."}
          </Dialog.Description>
          <div className="flex flex-col gap-2">
            <button type="button" className={`${button("primary")} w-full`} onClick={() => server && onConfirm(server)}>
              {connected ? "Yes, switch" : "Yes, connect"}
            </button>
            <button type="button" className={`${button("outline")} w-full`} onClick={onCancel}>
              Cancel
            </button>
          </div>
          <DialogCloseButton />
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
