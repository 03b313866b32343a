// The compute state the notes server answers (GET /api/compute and every compute action).

export interface ContainerCheck {
  label?: string | null;
  verified?: boolean;
  passed?: boolean;
  image?: { version?: string | null; log?: number | null; first?: boolean } | null;
  failures?: string[];
}

export interface RequestPlugin {
  id: string;
  hosts?: string[];
  secrets?: string[];
  missing?: string[];
  files?: string;
}

export interface ApprovalRequest {
  reqId: string;
  job: string;
  space: string;
  local?: string | null;
  name: string;
  state: string;
  approveBy: number;
  why?: string | null;
  check?: ContainerCheck | null;
  plugins?: RequestPlugin[];
  approval?: string | null;
  reason?: string | null;
}

export interface CloudJob {
  id: string;
  kind: string;
  why?: string | null;
  name?: string | null;
  trigger?: string | null;
  state: string;
  error?: string | null;
  notBefore?: number | null;
  createdAt?: number | null;
  startedAt?: number | null;
  endedAt?: number | null;
  attempts?: number;
  space?: string | null;
  local?: string | null;
  pendingPlugin?: { plugin?: string; ask?: string | null; rerun?: number | null; selector?: string | null } | null;
  request?: { state?: string; reason?: string | null; approval?: string | null; check?: ContainerCheck | null; plugins?: RequestPlugin[] } | null;
}

export interface Grant {
  grant: string;
  job: string;
  space: string;
  local?: string | null;
  name: string;
  until?: number | null;
  approval?: string | null;
}

export interface StandingApproval {
  space: string;
  local?: string | null;
  name: string;
  until?: number | null;
  plugins: boolean;
  revision: string;
}

export interface ComputeState {
  ready: boolean;
  available: boolean;
  online: boolean;
  error?: string | null;
  roots?: { dev?: boolean; log?: boolean } | null;
  jobs: CloudJob[];
  asking: ApprovalRequest[];
  grants: Grant[];
  approvals: StandingApproval[];
  approvalRevisions: Record<string, string>;
  checks: number;
}
